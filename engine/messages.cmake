# Message set korv (set 7) of the catalog zeltk.cat.
zeltk_add_messages(${CMAKE_CURRENT_LIST_DIR}/messages/korv.msg)
