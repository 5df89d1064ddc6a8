/*
 * Keeps the integration descriptors found on disk in a list with one entry per type, and serves
 * lookups and a prebuilt JSON directory from it. A scan reads and checks the files without a lock,
 * then merges them into the list and rebuilds the directory under services_mutex. Lookups by type
 * walk the list under the same mutex, while rendering takes the current directory snapshot
 * atomically and needs no lock. Until a scan has published a snapshot, rendering fails with
 * ENOENT.
 */
#include "integrations/integration.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include <json-c/json.h>

#include "base/error.h"
#include "base/json_access.h"
#include "base/log.h"

namespace {

#define CAPABILITY_TICKET_SYNC 0x1ull

// One loaded descriptor, filled by descriptor_load and not changed afterwards. It is shared by
// pointer because a copy would release the description reference twice.
struct watcher_service {
	std::string type;
	std::string json_string;         // the descriptor, compact
	json_object *description = NULL; // owned reference
	std::vector<std::string> actions;
	// Tells an empty actions object, listed as "actions":[] in the summary, from an absent one,
	// which gets no such member.
	bool has_actions = false;
	uint64_t capabilities = 0;
	~watcher_service()
	{
		if (description != NULL)
			json_object_put(description);
	}
};

// Both texts have the shape {"integrations":{type:...}}: verbose holds whole descriptors, summary
// only the description and the action names.
struct directory_snapshot {
	std::string verbose, summary;
};

const char *const default_dirs[] = {
    "/opt/vexlund/lib/python/dist-packages/ravlend/integration/schemas/",
    "/opt/vexlund/lib64/python/dist-packages/ravlend/integration/schemas/",
};

std::mutex services_mutex;
std::vector<std::shared_ptr<watcher_service>> services; // newest first
// Accessed with std::atomic_load and std::atomic_store, so readers need not take services_mutex.
std::shared_ptr<const directory_snapshot> directory;

// False when memory ran out.
bool
compact(json_object *o, std::string *out)
{
	const char *text = rvl_json_text(
	    o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, nullptr);
	if (text == NULL)
		return false;
	*out = text;
	return true;
}

// On failure returns null and points *why at a constant text for the log. Both outcomes release
// the document, so what the result keeps must be copied or hold its own reference.
std::shared_ptr<watcher_service>
descriptor_load(const char *path, const char **why)
{
	json_object *doc = json_object_from_file(path);
	if (doc == NULL) {
		*why = "failed to parse JSON";
		return nullptr;
	}
	json_object *desc, *type;
	if (!json_object_object_get_ex(doc, "description", &desc) ||
	    !json_object_is_type(desc, json_type_object)) {
		*why = "missing description field";
		json_object_put(doc);
		return nullptr;
	}
	if (!json_object_object_get_ex(desc, "type", &type)) {
		*why = "missing description.type field";
		json_object_put(doc);
		return nullptr;
	}
	// The type is the list's key and a member name in the directory, so it may not be empty.
	if (!json_object_is_type(type, json_type_string) ||
	    json_object_get_string_len(type) == 0) {
		*why = "invalid description.type field";
		json_object_put(doc);
		return nullptr;
	}
	auto s = std::make_shared<watcher_service>();
	s->type = json_object_get_string(type);
	if (!compact(doc, &s->json_string)) {
		*why = "out of memory";
		json_object_put(doc);
		return nullptr;
	}
	// The extra reference keeps this subtree alive when the document is released below.
	s->description = json_object_get(desc);
	json_object *schemas, *actions;
	// Actions are optional: when they are absent or of another type, the descriptor still loads,
	// with has_actions false.
	if (json_object_object_get_ex(doc, "schemas", &schemas) &&
	    json_object_is_type(schemas, json_type_object) &&
	    json_object_object_get_ex(schemas, "actions", &actions) &&
	    json_object_is_type(actions, json_type_object)) {
		s->has_actions = true;
		json_object_object_foreach(actions, key, val)
		{
			(void)val;
			s->actions.push_back(key);
			if (strcmp(key, "ticket:sync") == 0)
				s->capabilities |= CAPABILITY_TICKET_SYNC;
		}
	}
	json_object_put(doc);
	return s;
}

// A directory short of memory is not published: the last one stays.
void
snapshot_rebuild(void)
{
	// The caller holds services_mutex, as this walks the list.
	json_object *verbose = json_object_new_object();
	json_object *summary = json_object_new_object();
	json_object *vi = json_object_new_object();
	json_object *si = json_object_new_object();
	bool ok = vi != NULL && si != NULL;
	for (const auto &s : services) {
		if (!ok)
			break;
		bool no_memory;
		// Parsed anew from the kept text, since loading kept only the description as a tree.
		json_object *d =
		    rvl_json_parse_text(s->json_string.c_str(),
		    s->json_string.size(), &no_memory);
		rvl_json_put(vi, s->type.c_str(), d, &ok);
		json_object *one = json_object_new_object();
		bool in = one != NULL;
		// The summary tree takes a reference of its own, so releasing it below leaves the
		// service's description intact.
		rvl_json_put(one, "description",
		    json_object_get(s->description), &in);
		if (s->has_actions) {
			json_object *a = json_object_new_array();
			bool listed = a != NULL;
			for (const std::string &name : s->actions)
				rvl_json_push(a,
				    json_object_new_string(name.c_str()),
				    &listed);
			rvl_json_put(one, "actions", a, &in);
			in = in && listed;
		}
		rvl_json_put(si, s->type.c_str(), one, &ok);
		ok = ok && in;
	}
	// The inner objects are attached even after a failed loop, because only verbose and summary
	// are released below.
	bool added = true;
	rvl_json_put(verbose, "integrations", vi, &added);
	rvl_json_put(summary, "integrations", si, &added);
	auto snap = std::make_shared<directory_snapshot>();
	ok = ok && added && compact(verbose, &snap->verbose) &&
	    compact(summary, &snap->summary);
	json_object_put(verbose);
	json_object_put(summary);
	if (!ok) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to rebuild the integration directory: out of "
		    "memory\n");
		return;
	}
	rvl_log(RVL_LOG_INFO, "Rebuilt directory: %s\n", snap->verbose.c_str());
	rvl_log(RVL_LOG_INFO, "Rebuilt summary: %s\n", snap->summary.c_str());
	// A reader that already loaded the previous snapshot keeps it alive through its own pointer.
	std::atomic_store(
	    &directory, std::shared_ptr<const directory_snapshot>(snap));
}

} // namespace

// Loads descriptor.json from each subdirectory of path. A bad entry is logged and skipped, and
// types known from earlier scans stay listed even when this one does not find them.
void
rvl_watcher_service_scan(const char *path)
{
	rvl_log(RVL_LOG_INFO, "Scanning for integrations: %s\n", path);
	DIR *dir = opendir(path);
	if (dir == NULL) {
		rvl_log(RVL_LOG_WARNING,
		    "Failed to find workflow integrations: %s\n",
		    rvl_strerror(errno));
		return;
	}
	std::vector<std::shared_ptr<watcher_service>> loaded; // newest first
	struct dirent *de;
	while ((de = readdir(dir)) != NULL) {
		if (de->d_name[0] == '.')
			continue;
		char file[4096];
		int n = snprintf(file, sizeof file, "%s/%s/descriptor.json",
		    path, de->d_name);
		// snprintf returns the length it needed, so 4096 or more means the path was cut; 4095
		// characters still fit with the terminator.
		if (n < 0 || (size_t)n >= sizeof file) {
			rvl_log(RVL_LOG_ERROR, "Path is too long: %s/%s\n",
			    path, de->d_name);
			continue;
		}
		rvl_log(RVL_LOG_INFO, "Path: %s\n", file);
		struct stat st;
		// lstat does not follow a link in the last component, so a descriptor.json that is a
		// symbolic link is skipped as not regular.
		if (lstat(file, &st) != 0) {
			rvl_log(RVL_LOG_DEBUG, "lstat failure: %s: %s: %d\n",
			    file, rvl_strerror(errno), errno);
			continue;
		}
		if (!S_ISREG(st.st_mode)) {
			rvl_log(RVL_LOG_INFO, "Skip: %s\n", file);
			continue;
		}
		rvl_log(RVL_LOG_INFO, "Instantiating from [%s]\n", file);
		const char *why = NULL;
		auto s = descriptor_load(file, &why);
		if (s == nullptr) {
			rvl_log(RVL_LOG_WARNING, "%s: %s\n", file, why);
			continue;
		}
		rvl_log(RVL_LOG_INFO, "[%p] Instantiated: %s\n",
		    (void *)s.get(), s->type.c_str());
		rvl_log(RVL_LOG_INFO, "Found integration...[%s]\n",
		    s->type.c_str());
		loaded.insert(loaded.begin(), s);
	}
	closedir(dir);
	rvl_log(RVL_LOG_INFO, "%zu integrations loaded.\n", loaded.size());

	// Taken only after all files are read, so lookups do not wait for the disk.
	std::lock_guard<std::mutex> g(services_mutex);
	// Each entry goes to the front and pushes out the older one of its type. If one scan reads X1
	// and then X2 of the same type, loaded is X2, X1, so X1 is inserted last and stays.
	for (const auto &s : loaded) {
		services.insert(services.begin(), s);
		for (auto it = services.begin() + 1; it != services.end(); ++it)
			if ((*it)->type == s->type) {
				services.erase(it);
				// The erase invalidates the iterator, and one removal is enough because types were
				// unique before the insert.
				break;
			}
	}
	// Still under the lock, so the snapshot matches the list. It also runs when nothing was
	// loaded, which gives an empty directory instead of ENOENT.
	snapshot_rebuild();
}

// A configured schema path replaces the default directories; a schema that is not a string ends
// the process.
void
rvl_watcher_service_subsystem_init(struct json_object *workflow)
{
	json_object *schema = NULL;
	if (workflow != NULL &&
	    json_object_object_get_ex(workflow, "schema", &schema)) {
		if (!json_object_is_type(schema, json_type_string)) {
			rvl_log(RVL_LOG_ERROR, "path must be a string\n");
			rvl_exit_failure();
		}
		rvl_watcher_service_scan(json_object_get_string(schema));
		return;
	}
	// The order matters: a type present in both directories ends up with the descriptor from the
	// second.
	for (const char *d : default_dirs)
		rvl_watcher_service_scan(d);
}

// Copies the text under the lock, so later scans cannot affect the caller's string; out is left
// alone when the type is unknown.
bool
rvl_watcher_service_schema(const char *type, std::string *out)
{
	std::lock_guard<std::mutex> g(services_mutex);
	for (const auto &s : services)
		if (s->type == type) {
			*out = s->json_string;
			return true;
		}
	return false;
}

// False means either an unknown type or one without a "ticket:sync" action.
bool
rvl_watcher_service_ticket_sync(const char *type)
{
	std::lock_guard<std::mutex> g(services_mutex);
	for (const auto &s : services)
		if (s->type == type)
			return (s->capabilities & CAPABILITY_TICKET_SYNC) != 0;
	return false;
}

bool
rvl_watcher_service_render(
    rvl_cbuf_t **buffer, unsigned int, rvl_error_t *error)
{
	// The local pointer keeps the text valid during the append even if a scan publishes a new
	// snapshot.
	std::shared_ptr<const directory_snapshot> snap =
	    std::atomic_load(&directory);
	if (snap == nullptr)
		return rvl_error_client_set(
		    error, "unable to render watcher", ENOENT);
	if (!rvl_cbuf_append(
	        buffer, snap->summary.data(), snap->summary.size()))
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	return true;
}
