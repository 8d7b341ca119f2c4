/* Option parsing with the expansion flags of the text's origin (a module list from the
 * module-policy server runs no commands). */
#ifndef ZELTK_VREL_OPTIONS_INTERNAL_H
#define ZELTK_VREL_OPTIONS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

int vrel_load_module_options_ex(VREL_stack_entry *entry, VREL_module_definition *def,
                                const char *text, VREL_env_var *table, int expand_flags);
int vrel_load_module_ex(VREL_stack_entry *entry, VREL_env_var *table, int skip_user_defaults,
                        int expand_flags);

#ifdef __cplusplus
}
#endif

#endif
