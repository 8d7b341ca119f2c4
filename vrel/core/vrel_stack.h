/* Module tables, user modules and the module-stack builder. */
#ifndef ZELTK_VREL_STACK_H
#define ZELTK_VREL_STACK_H

#ifdef __cplusplus
extern "C" {
#endif


void _VREL_load_tables(void);
void _VREL_init_user_defaults(void);
VREL_module_definition *VREL_get_module_definition(const char *name);
int VREL_get_module_list(const char *name, const char *logical_name, char *list_out,
                         vrel_extra *extra);
int _VREL_get_stack(const char *name, VREL_stack_entry *stack, vrel_extra *extra,
                    char **updated_name_out, int dollar);
int VREL_load_module(VREL_stack_entry *entry, VREL_env_var *table, int skip_user_defaults);
int VREL_load_module_options(VREL_stack_entry *entry, VREL_module_definition *definition,
                             const char *options_text, VREL_env_var *table);
int strip_curly_braces(char *token);
void VREL_link_parent_child(VREL_stack_entry *stack);
void _VREL_copy_stack(VREL_stack_entry *destination, const VREL_stack_entry *source, int n);
void _VREL_clear_stack(VREL_stack_entry *stack, int n);
int _vrel_reload_stack(VREL_stack_entry *stack, const char *new_name);
VREL_info *VRELVREL_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                         vrel_extra *extra);
/* Prints a stack into buffer (size bytes) or, with a NULL buffer, to the statistics
 * stream; -1 unless forced or MODULES. */
int VREL_dump_module_stack(VREL_stack_entry *stack, char *buffer, int size, int forced);
int VREL_dump_module_definition(void);

/* Module-policy client: module list or NULL; *updated_name receives a replacement name. */
char *VREL_check_vvrel(const char *name, char **updated_name, char *message,
                       const char *program);

#ifdef __cplusplus
}
#endif

#endif
