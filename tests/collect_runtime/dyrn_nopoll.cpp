// A data-collection library that lacks only DYRN_Poll, for the loader tests.
extern "C" {
int DYRN_Init(int) { return 0; }
int DYRN_Terminate(void) { return 0; }
int DYRN_Send(int, void *, int *) { return 0; }
int DYRN_Header_output(int, int) { return 0; }
int DYRN_find_string(const char *, void *, int, int, int) { return 0; }
int DYRN_get_string_index(const char *, int, int, int) { return 0; }
int DYRN_Query(int, void *) { return 0; }
void *DYRN_Get_param(void) { return nullptr; }
int DYRN_Is_send_data(int) { return 0; }
}
