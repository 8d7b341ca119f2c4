/* libtrell_de: the communication runtime of the data-collection tree.
 *
 * A front end starts a tree of agent processes over one back-end process per task; records
 * travel upward from the back ends through the agents' filter plug-ins to the front end's
 * callback, and downward from the front end to groups of back ends. Every call returns 0 on
 * success or a negative TRELL_E* code. Buffers are passed as (count, array of pointers,
 * array of int sizes); the toolkit always passes one buffer.
 *
 * Environment read by TRELL_Initialize: TRELL_JOB_KEY (names the job's run directory on
 * every host; the tasks find their back ends through it), TRELL_BACKEND_NUM (number of back
 * ends; 0 or unset: one per host), TRELL_HOST_FILE (one host per line, used when no host list
 * is given), TRELL_USE_EXTLAUNCHER, TRELL_FANOUT (at most this many successors per agent,
 * default 32; it sets the depth of the tree), TRELL_SSH (the ssh command that starts the
 * nodes on the other hosts, default "ssh") and TRELL_LINK_TIMEOUT (seconds after which a
 * silent link between hosts counts as broken, default 60). Back end i runs on host i; see
 * README.md beside this header.
 */
#ifndef ZELTK_TRELL_H
#define ZELTK_TRELL_H

#ifdef __cplusplus
extern "C" {
#endif

/* A group of back ends; -1 means all of them. */
typedef int trell_group_t;
#define TRELL_ALL_BACKENDS (-1)

/* Results. */
#define TRELL_SUCCESS 0
#define TRELL_EINVAL (-2001)      /* bad argument, unknown code or group */
#define TRELL_ESYS (-2002)        /* a system call failed (errno is kept) */
#define TRELL_ENOTINIT (-2003)    /* runtime not running in this process */
#define TRELL_EPROTO (-2004)      /* a link broke or carried a malformed frame */
#define TRELL_ENOAGENT (-2005)    /* the agent or back-end program cannot be found */
#define TRELL_GROUP_EMPTY (-2012) /* a group operation left no back end */

/* Query codes. */
#define TRELL_NUM_BACKENDS 1     /* int: back ends of the job (front end) or below this agent */
#define TRELL_AGENT_ID 6         /* int: this agent's id (back end: its rank; front end: -1) */
#define TRELL_NUM_SUCCESSORS 7   /* int: direct successors (front end: 1, the top agent) */
#define TRELL_SUCCESSOR_IDLIST 8 /* int[TRELL_NUM_SUCCESSORS]: their ids */

/* Group operations. */
#define TRELL_UNION 0
#define TRELL_INTERSECTION 1
#define TRELL_DIFFERENCE 2

#define TRELL_FRONT_END 0
#define TRELL_BACK_END 1
#define TRELL_INTERRUPT 0
#define TRELL_POLLING 1

/* Called once per record that reaches the top, on the runtime's own thread. The buffer
 * belongs to the runtime for the duration of the call. */
typedef int (*TRELL_msg_hndlr)(void *user_param, trell_group_t group, void *buffer, int size);
typedef int (*TRELL_err_hndlr)(int error_code, const char *text);
typedef int (*TRELL_connect_hndlr)(int backend_id);

typedef struct trell_filter_info_t {
    int filter_id;
    const char *so_file; /* plain name resolved by the agents, or a path */
} trell_filter_info_t;

typedef struct trell_filter_list_t {
    int num;
    trell_filter_info_t *filters;
} trell_filter_list_t;

typedef struct trell_fe_info_t {
    int mode; /* TRELL_INTERRUPT; TRELL_POLLING is taken as the same */
    TRELL_msg_hndlr hndlr;
    void *param;
    TRELL_err_hndlr err_hndlr;
    const char *hostfile;  /* overrides TRELL_HOST_FILE when set */
    const char *bepath;    /* back-end program; the installed be_mpi when not executable */
    char **beenvp;         /* extra NAME=value entries for the back ends, NULL-terminated */
    trell_filter_list_t filter_list;
    char **host_list;      /* NULL-terminated host names, one back end each */
    char reserve[64];
} trell_fe_info_t;

typedef struct trell_info_t {
    int type; /* TRELL_FRONT_END */
    TRELL_connect_hndlr connect_hndlr;
    trell_fe_info_t fe;
    int trell_version;
    int disable_sshauth;
    int enable_recover;
} trell_info_t;

/* Front end. */
int TRELL_Initialize(trell_info_t *info);
int TRELL_Bcast(int filter_id, trell_group_t group, int num_bufs, void **bufs, int *sizes);
int TRELL_Group_create(int count, const int *backend_ids, trell_group_t *group_out);
int TRELL_Group_operate(trell_group_t a, trell_group_t b, int op, trell_group_t *group_out);
/* Ends the tree and reaps every process. 0 when all went well; 1 when an agent or back end
 * died; 2 when a task ended without its end-of-data marker (the back end then ended the
 * task's stream itself, so the run still completes). */
int TRELL_Terminate(void);

/* Front end and agents (the filter plug-ins call these inside their agent). */
int TRELL_Query(int code, void *out);
/* Upward to the parent agent, or to the front end's callback from the top agent. Filter -1
 * keeps the filter id the current record travels with. */
int TRELL_Filter_upload(int filter_id, trell_group_t group, int num_bufs, void **bufs,
                        int *sizes);
/* Downward to the listed successors of this agent. Filter -1 keeps the filter id. */
int TRELL_Filter_bcast(int filter_id, int num_successors, const int *successor_ids,
                       int num_bufs, void **bufs, int *sizes);

/* Filter plug-in contract: every plug-in file exports these three. */
typedef int (*trell_filter_initialize_fn)(void **user_param);
typedef int (*trell_filter_input_fn)(void *user_param, trell_group_t group, void *buf, int size);
typedef int (*trell_filter_terminate_fn)(void *user_param);

#ifdef __cplusplus
}
#endif

#endif /* ZELTK_TRELL_H */
