/*
 * Walks a command line one token at a time, keeping all parsing state in the caller's context.
 * getopt_create_context must succeed first; each getopt_next call then consumes one token, plus
 * any argument tokens the option takes, and hands it to the short or long parser. Both look the
 * option up in the caller's table and finish in apply, which writes through the flag pointer or
 * returns the option's value.
 */
#include "getopt.h"

#include <string.h>
#include <strings.h>

int
getopt_create_context(getopt_context_t *ctx, int argc, const char **argv,
    const getopt_option_t *opts)
{
	memset(ctx, 0, sizeof *ctx);
	ctx->argc = argc - 1;
	ctx->argv = argv + 1;
	ctx->opts = opts;
	int n = 0;
	for (const getopt_option_t *o = opts;
	    o->name != NULL || o->name_short != 0; o++, n++) {
		// Flag options are held to this too, so a FLAG_AND entry with mask 0 is rejected.
		if (o->value == 0 || o->value == '!' || o->value == '+' ||
		    o->value == '?' || o->value == -1)
			return -1;
	}
	ctx->num_opts = n;
	return 0;
}

static int
apply(getopt_context_t *ctx, const getopt_option_t *o)
{
	switch (o->type) {
	case GETOPT_OPTION_TYPE_FLAG_SET:
		*o->flag = o->value;
		return 0;
	case GETOPT_OPTION_TYPE_FLAG_AND:
		*o->flag &= o->value;
		return 0;
	case GETOPT_OPTION_TYPE_FLAG_OR:
		*o->flag |= o->value;
		return 0;
	default:
		return o->value;
	}
}

static bool
takes_arg(const getopt_option_t *o)
{
	return o->type == GETOPT_OPTION_TYPE_REQUIRED ||
	    o->type == GETOPT_OPTION_TYPE_OPTIONAL;
}

static const char *
next_token(getopt_context_t *ctx)
{
	if (ctx->current_index >= ctx->argc)
		return NULL;
	return ctx->argv[ctx->current_index];
}

static int
parse_short(getopt_context_t *ctx, const char *tok)
{
	const getopt_option_t *o = NULL;
	for (int i = 0; i < ctx->num_opts; i++) {
		if (ctx->opts[i].name_short == (unsigned char)tok[1]) {
			o = &ctx->opts[i];
			break;
		}
	}
	if (o == NULL)
		return '?';
	// Short options can't be bundled or carry an attached argument: a known -p written as -p80
	// gives '!'.
	if (tok[2] != '\0')
		return '!';
	if (takes_arg(o)) {
		const char *arg = next_token(ctx);
		// A token starting with '-' is left for the next call, so a required argument can't be
		// "-5" here.
		if (arg != NULL && arg[0] != '-') {
			ctx->current_opt_arg = arg;
			ctx->current_index++;
		} else if (o->type == GETOPT_OPTION_TYPE_REQUIRED) {
			return '!';
		}
	}
	return apply(ctx, o);
}

static int
parse_long(getopt_context_t *ctx, const char *tok)
{
	const char *name = tok + 2;
	const char *eq = strchr(name, '=');
	size_t len = eq != NULL ? (size_t)(eq - name) : strlen(name);

	if (len == 0)
		return '!';
	const getopt_option_t *o = NULL;
	for (int i = 0; i < ctx->num_opts; i++) {
		const char *n = ctx->opts[i].name;
		// Comparing lengths first rules out abbreviations: --verb doesn't match "verbose".
		if (n != NULL && strlen(n) == len &&
		    strncasecmp(n, name, len) == 0) {
			o = &ctx->opts[i];
			break;
		}
	}
	if (o == NULL)
		return '?';
	if (!takes_arg(o))
		return apply(ctx, o);

	const char *arg = NULL;
	if (eq != NULL && eq[1] != '\0') {
		arg = eq + 1; // --name=value
	} else if (eq != NULL) {
		// --name= value
		arg = next_token(ctx);
		if (arg != NULL)
			ctx->current_index++;
	} else {
		// --name =value, or --name = value
		const char *t = next_token(ctx);
		// Without '=', the following token stays unread and comes back later as its own token.
		if (t != NULL && t[0] == '=') {
			ctx->current_index++;
			if (t[1] != '\0') {
				arg = t + 1;
			} else {
				arg = next_token(ctx);
				if (arg != NULL)
					ctx->current_index++;
			}
		}
	}
	if (arg == NULL && o->type == GETOPT_OPTION_TYPE_REQUIRED)
		return '!';
	ctx->current_opt_arg = arg;
	return apply(ctx, o);
}

int
getopt_next(getopt_context_t *ctx)
{
	const char *tok = next_token(ctx);
	if (tok == NULL)
		return -1;
	// Advancing before parsing lets next_token see the possible argument.
	ctx->current_index++;
	ctx->current_opt_arg = NULL;
	if (tok[0] != '-' || tok[1] == '\0') {
		ctx->current_opt_arg = tok;
		return '+';
	}
	if (tok[1] != '-')
		return parse_short(ctx, tok);
	return parse_long(ctx, tok);
}
