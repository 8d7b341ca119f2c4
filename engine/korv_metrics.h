/* Derived metrics: the metric tables shared by every processor family, the translation of a
 * metric request into counter groups, and the computation of an item's metrics. */
#ifndef KORV_METRICS_H
#define KORV_METRICS_H

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVDM_NUM_METRICS 137
#define KORVDM_NUM_FORMULAS 152
/* Architecture columns of the per-architecture tables: architecture code / 1024 - 1. */
#define KORVDM_NUM_ARCH_COLUMNS 8
#define KORVDM_FIRST_X86_COLUMN 4
/* Basic-event indices a formula may name. */
#define KORVDM_MAX_INGREDIENTS 20
/* The metric that also needs KORV_MEM_LATENCY. */
#define KORVDM_MEM_LATENCY_METRIC 33

/* Tables indexed by metric number 0..KORVDM_NUM_METRICS-1. Texts are never NULL (empty for
 * slots that exist only on other processor families). */
extern const char *const *const korvdm_text;   /* name, matched by name requests */
extern const char *const *const korvdm_abbrev; /* XML and group-map label */
extern const char *const *const korvdm_unit;   /* printed after the value; may be "" */
/* [metric][column]: group measuring the ingredients, -1 when the metric does not exist. */
extern const int (*const korvdm_arch_group)[KORVDM_NUM_ARCH_COLUMNS];
/* [metric][column]: formula number, -1 when the metric is not computed there. */
extern const int (*const korvdm_arch_formula)[KORVDM_NUM_ARCH_COLUMNS];
/* Formula texts indexed by formula number 0..KORVDM_NUM_FORMULAS-1. */
extern const char *const *const korvdm_formula;

/* Architecture column of an architecture code, -1 when the code has none (no processor). */
int korvdm_arch_column(int cur_arch);

/* Turns KORV_DERIVED_METRIC_STR or KORV_DERIVED_METRIC_NUM into the group list stored in
 * KORV_EVENT_SET, once per process (later calls do nothing). Ends the process with status 4
 * on a bad request. */
void handle_derived_metric_env_vars(void);

/* Fills metric_value[KORVDM_NUM_METRICS] and metric_value_calculated[KORVDM_NUM_METRICS]
 * (0: not computed, else the formula number) for one counter item. May raise the item's user
 * time (times[1]) to the cycle-count time or the wall-clock time. */
void compute_derived_metrics(korv_stat *status, korv_data_item *item, double *metric_value,
                             int *metric_value_calculated);

/* 1 when every one of the first num_ingredients basic-event indices names an event among the
 * item's counters (each index then replaced by its counter's position), else 0. */
int ingredients_are_available(int num_ingredients, int *ingredients, korv_stat *status,
                              korv_data_item *item);

#ifdef __cplusplus
}
#endif

#endif
