#pragma once
// A re-entrant option parser for console commands. The option table is an
// array of getopt_option ended by an all-zero entry.

typedef enum getopt_option_type {
	GETOPT_OPTION_TYPE_NO_ARG = 0,
	GETOPT_OPTION_TYPE_REQUIRED = 1,
	GETOPT_OPTION_TYPE_OPTIONAL = 2,
	GETOPT_OPTION_TYPE_FLAG_SET = 3, // *flag = value
	GETOPT_OPTION_TYPE_FLAG_AND = 4, // *flag &= value
	GETOPT_OPTION_TYPE_FLAG_OR = 5,  // *flag |= value
} getopt_option_type;

typedef struct getopt_option {
	const char *name;       // long name, matched without regard to case
	int name_short;         // a character, or 0
	getopt_option_type type;
	int *flag;
	int value;              // returned (or stored through flag)
	const char *desc;
	const char *value_desc;
} getopt_option_t;

typedef struct getopt_context {
	int argc;
	const char **argv;
	const getopt_option_t *opts;
	int num_opts;
	int current_index;
	const char *current_opt_arg;
} getopt_context_t;

// Skips argv[0]; -1 when an option's value is one of the parser's own
// return codes (0, '!', '+', '?', -1).
int getopt_create_context(getopt_context_t *ctx, int argc, const char **argv,
    const getopt_option_t *opts);
// -1: no more tokens; '+': a non-option token (in current_opt_arg); '?': an
// unknown option; '!': a malformed option or a missing required argument;
// 0: a flag option was applied; otherwise the option's value, with its
// argument (if any) in current_opt_arg.
int getopt_next(getopt_context_t *ctx);
