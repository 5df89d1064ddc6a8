// Engine start-up, the load of a model from its source, the schema document
// and the "mox" console command.

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "core/console.h"
#include "getopt/getopt.h"
#include "base/log.h"
#include "mox/engine.h"

namespace {

// Stops only at the NULL entry, so the array must end in one; an array that holds nothing else
// runs no registrar.
void
walk(mox_registrar_t *const *section)
{
	for (; *section != NULL; section++)
		(*section)();
}

// Every print takes the address of the state, and a print that fails ends the listing at once with
// whatever the state then holds.
rvl_console_session_state_t
list_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	int dependencies = 0, require = 0;
	const char *type = NULL;

	if (argc > 1) {
		static const getopt_option_t options[] = {
		    {"dependencies", 'd', GETOPT_OPTION_TYPE_NO_ARG, NULL, 'd',
		        NULL, NULL},
		    {"dependencies-require", 'D', GETOPT_OPTION_TYPE_NO_ARG,
		        NULL, 'D', NULL, NULL},
		    {"type", 't', GETOPT_OPTION_TYPE_REQUIRED, NULL, 't', NULL,
		        NULL},
		    {NULL, 0, GETOPT_OPTION_TYPE_NO_ARG, NULL, 0, NULL, NULL},
		};
		getopt_context_t ctx;
		int c;
		// A context that could not be made is given the same '?' as a bad option, so both end in
		// the usage text below.
		if (getopt_create_context(&ctx, argc, argv, options) < 0)
			c = '?';
		else
			while ((c = getopt_next(&ctx)) != -1) {
				// -D also turns on -d, because its filter needs the counts that only -d has
				// computed.
				if (c == 'd')
					dependencies = 1;
				else if (c == 'D')
					dependencies = require = 1;
				else if (c == 't')
					type = ctx.current_opt_arg;
				else
					break;
			}
		if (c != -1) {
			rvl_console_printf(session, &state,
			    ":: USAGE list [-d] [-D] [-t <string>]\n");
			return state;
		}
	}

	size_t n = 0;
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *h = mox_otable_at(i);
		assert(h->path != NULL);
		// The filter is a case-sensitive substring, not a whole path: "-t ssl" matches
		// "configuration/ssl".
		if (type != NULL && strstr(h->path, type) == NULL)
			continue;
		mox_object_handler_t *handler = mox_object_find(h->path, NULL);
		if (handler == NULL)
			continue;
		unsigned int count = 0;
		if (dependencies)
			count = mox_object_dependencies_count(h);
		if (require && count == 0)
			continue;
		// Numbers the objects shown, not their table slots: if slot 0 is filtered out, slot 1
		// prints as "[ 1]".
		n++;
		if (!rvl_console_printf(
		        session, &state, "[%2zu] %s", n, h->path))
			return state;
		if (dependencies &&
		    !rvl_console_printf(
		        session, &state, " [%u references]", count))
			return state;
		if (!rvl_console_printf(session, &state, " [%lld namespace]\n",
		        (long long)h->ns))
			return state;
		if (!handler->object.to_json(
		        rvl_console_buffer(session), h, handler->cb))
			return RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
		if (!rvl_console_printf(session, &state, "\n"))
			return state;
	}
	rvl_console_printf(session, &state, ":: OK\n");
	return state;
}

} // namespace

// argv[0] is the subcommand here. list_command gets the array unchanged, so its options start at
// argv[1].
rvl_console_session_state_t
mox_console_handler(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc >= 1 && strcmp(argv[0], "list") == 0)
		return list_command(session, argc, argv);
	rvl_console_printf(session, &state, ":: USAGE mox <list>\n");
	return state;
}

void
mox_subsystem_init(
    mox_registrar_t *const *models, mox_registrar_t *const *routes)
{
	mox_engine_init();
	walk(models);
	walk(routes);
	rvl_console_register(
	    mox_console_handler, "mox", "Interact with configuration objects.");
}

// Works in three passes: tables, objects, namespaces. Only the first is undone on failure; a
// failed load leaves the tables committed and the objects loaded so far in place.
bool
mox_model_apply(const char *name, mox_source_t *source, mox_error_t *error)
{
	mox_model_t *model = mox_model_get(name);
	if (model == NULL) {
		rvl_log(RVL_LOG_EMERG, "No such model found [%s]\n", name);
		return false;
	}
	// Stays set when a later step fails, so the caller must not assume that a false return
	// detached the source.
	model->source.store = source;
	// One transaction for all tables: a new database is written once.
	if (!mox_source_savepoint(source, error)) {
		rvl_log(RVL_LOG_ERROR, "Failed to ensure [%s]: %s\n",
		    model->n_objects > 0 ? model->objects[0].object.name : name,
		    error->message);
		return false;
	}
	for (size_t i = 0; i < model->n_objects; i++) {
		mox_object_t *type = &model->objects[i].object;
		if (!type->ensure(model, source, error)) {
			rvl_log(RVL_LOG_ERROR, "Failed to ensure [%s]: %s\n",
			    type->name, error->message);
			// The roll-back reports into its own error, so the caller still gets the message of
			// the failed ensure.
			mox_error_t ignored = {};
			mox_source_rollback(source, &ignored);
			return false;
		}
		rvl_log(RVL_LOG_DEBUG, "Ensured [%s]\n", type->name);
	}
	if (!mox_source_release(source, error)) {
		rvl_log(RVL_LOG_ERROR, "Failed to ensure [%s]: %s\n", name,
		    error->message);
		return false;
	}
	for (size_t i = 0; i < model->n_objects; i++) {
		mox_object_handler_t *h = &model->objects[i];
		// A type without callbacks has its table ensured above but loads no rows.
		if (h->cb == NULL)
			continue;
		*error = {};
		bool refreshed =
		    h->object.refresh(model, source, h->cb, NULL, error);
		if (!refreshed) {
			// The error was cleared before this refresh, so a message found here cannot be left
			// over from an earlier type.
			if (error->message == NULL)
				error->message = "unknown error";
			rvl_log(RVL_LOG_ERROR, "Failed to load [%s]: %s\n",
			    h->object.name, error->message);
			return false;
		}
	}
	// Runs after every type is loaded, since an object may depend on one whose type comes later in
	// the model.
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *a = mox_otable_at(i);
		// -1 remains when neither the object nor a dependency yields a namespace.
		a->ns = -1;
		mox_object_handler_t *ha = mox_object_find(a->path, NULL);
		if (ha == NULL)
			continue;
		if (ha->object.namespace_(a, &a->ns))
			continue;
		for (size_t j = 0; j < mox_otable_length(); j++) {
			mox_object_header_t *b = mox_otable_at(j);
			mox_object_handler_t *hb =
			    mox_object_find(b->path, NULL);
			if (hb == NULL || !ha->object.depends(a, b))
				continue;
			// Asks b's handler rather than reading b->ns, which may not be set yet, so table order
			// does not matter. The first dependency to answer wins.
			if (hb->object.namespace_(b, &a->ns))
				break;
		}
	}
	return true;
}

// On false the buffer may hold a partial document, which the caller must discard.
bool
mox_schema_print(rvl_cbuf_t **buffer, const char *name)
{
	mox_model_t *model = mox_model_get(name);
	if (model == NULL)
		return false;
	if (!rvl_cbuf_append(buffer, "{", 1))
		return false;
	for (size_t i = 0; i < model->n_objects; i++) {
		if (i > 0 && !rvl_cbuf_append(buffer, ",", 1))
			return false;
		if (!model->objects[i].object.schema(buffer))
			return false;
	}
	// The empty string with length 1 appends the terminating NUL, which counts in the buffer's
	// length; action_schema therefore measures the text with strnlen before parsing.
	return rvl_cbuf_append(buffer, "}", 1) &&
	    rvl_cbuf_append(buffer, "", 1);
}
