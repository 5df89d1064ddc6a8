// The service layer: its "svclayer" unit, the scan of the descriptor
// directories into live companion services (one generation per scan), the
// combined descriptor file for the outside proxy, and the choice of the
// proxy and proxied console listeners.
#include "http/svclayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <json-c/json.h>
#include <qf/json.h>

#include "base/addr.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "http/listener.h"
#include "http/ssl.h"
#include "core/pu.h"
#include "core/signal.h"
#include "core/smr.h"
#include "core/timer.h"
#include "base/fs.h"
#include "http/httpd.h"
#include "http/rest.h"
#include "base/json_access.h"
#include "base/log.h"
#include "http/svclayer/service.h"

namespace {

// Keeps the live companion services in step with descriptor files and writes the result as one
// JSON file for an outside proxy. A unit of its own scans on a timer, which folder changes bring
// forward, or on request. A scan raises the generation; after a complete scan, services still on
// an older one are destroyed. The file is rewritten when the generation differs from the last one
// written, so whoever changes its content bumps first. The shared state is in ctx, whose mutex
// guards the service list and proxy slots.
#define SVCLAYER_F_SCANNING 1u
#define SVCLAYER_RESCAN_INTERVAL 60
#define SVCLAYER_SETTLE_INTERVAL 1
#define SVCLAYER_DEFAULT_DESCRIPTORS "/etc/ravlend/services.d/"
// Includes the terminating zero, so 31 characters fit.
#define SVCLAYER_PROXY_SERVICE_MAX 32
#define SVCLAYER_FORWARDER_PORT 5080
#define SVCLAYER_LISTENER_CONCURRENCY 1024

// Says which listener the outside proxy takes over and holds the two bindings found for it at run
// time. service and port carry the same port, once as text for matching listeners and once as a
// number.
struct svclayer_proxy {
	std::string address; // empty: any address
	// Empty means that nothing was configured; the bootstrap then chooses a port itself.
	char service[SVCLAYER_PROXY_SERVICE_MAX] = "";
	uint32_t port = 0;
	// Read by every console unit as it starts; switched off at bootstrap.
	std::atomic<bool> disabled{false};
	rvl_httpd_listener_t *proxy_hl = nullptr;   // referenced
	rvl_httpd_listener_t *proxied_hl = nullptr; // referenced
	// Empty until a console listener registers; while it is empty the combined file has no "proxy"
	// map.
	std::string proxied_url;
};

struct svclayer_context {
	std::mutex mtx; // writers of services; the proxy slots
	std::vector<rvl_service_ptr> services; // newest first
	// Null until the unit is ready, and for good when the layer is disabled. Senders then run
	// their work in place.
	std::atomic<rvl_pu_t *> pu{nullptr};
	std::vector<std::string> svdpaths;
	rvl_io_timer_t *svdtimer = nullptr;
	std::string varpath, descfile;
	// Kept open, so that creating, renaming and removing the file work on one folder even if its
	// path changes.
	int descdir = -1;     // the folder of descfile
	std::string descname; // descfile's name in it
	// The generation starts at 1 and the written state at 0, so the first write is not taken for
	// unchanged.
	std::atomic<uint32_t> generation{1}, alldescstate{0}, flags{0};
	int64_t rescan_interval = SVCLAYER_RESCAN_INTERVAL; // seconds
	svclayer_proxy proxy;
	// Switches off the whole layer; proxy.disabled switches off the proxy part alone.
	bool disabled = false;
} ctx;

void
die(const char *message)
{
	rvl_log(RVL_LOG_EMERG, "%s", message);
	rvl_exit_failure();
}

// The proxy listener's address and port, for the outside proxy to bind.
void
proxy_config_write(qf_json_writer *w)
{
	// The caller must hold ctx.mtx, which guards proxy_hl, and have a JSON object open in the
	// writer. Without a registered proxy listener no field is added.
	rvl_listener_t *l = ctx.proxy.proxy_hl != nullptr
	    ? rvl_httpd_listener_listener(ctx.proxy.proxy_hl)
	    : nullptr;
	if (l == nullptr)
		return;
	qf_json_object_field(w, "bind", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	qf_json_array_element(w);
	qf_json_object_begin(w);
	qf_json_object_field(w, "hostname", QF_JSON_NUL_TERMINATED);
	// A listener without a host name is written with an empty string, so the field is present
	// either way.
	qf_json_string(
	    w, rvl_listener_hostname(l) ?: "", QF_JSON_NUL_TERMINATED);
	qf_json_object_field(w, "service", QF_JSON_NUL_TERMINATED);
	qf_json_string(
	    w, rvl_listener_service(l) ?: "", QF_JSON_NUL_TERMINATED);
	qf_json_object_end(w);
	qf_json_array_end(w);
	// A TLS proxy listener: the files of the server's TLS identity, for
	// the outside proxy to terminate TLS with (never the key's password).
	// The record, and its paths, may be replaced meanwhile.
	rvl_smr_read_section section;
	rvl_ssl_t *ssl = nullptr;
	const char *files[3] = {};
	if (!rvl_listener_ssl_context(l, &ssl) ||
	    !rvl_ssl_config(ssl, &files[0], &files[1], &files[2]))
		return;
	static const char *const names[3] = {
	    "key", "certificate_chain_file", "certificate_file"};
	// rvl_ssl_config gives key, certificate, chain, while the names above run key, chain,
	// certificate; this puts each path under its own name.
	const char *ordered[3] = {files[0], files[2], files[1]};
	qf_json_object_field(w, "ssl", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	for (int i = 0; i < 3; i++) {
		// A record built without a chain, for instance, has no chain file, and its field is left
		// out.
		if (ordered[i] == nullptr)
			continue;
		qf_json_object_field(w, names[i], QF_JSON_NUL_TERMINATED);
		qf_json_string(w, ordered[i], QF_JSON_NUL_TERMINATED);
	}
	qf_json_object_end(w);
}

void
alldescriptors_write_now(void)
{
	// Read once and used to the end. If another unit bumps it during the write, the stored state
	// stays behind and the next call writes again.
	uint32_t gen = ctx.generation.load();
	if (gen == ctx.alldescstate.load()) {
		rvl_log(RVL_LOG_DEBUG, "[state %u gen %u] No config changes.\n",
		    ctx.alldescstate.load(), gen);
		return;
	}
	rvl_cbuf_t *text = rvl_cbuf_create(4096);
	qf_json_writer *w = text != nullptr
	    ? rvl_cbuf_json_writer(&text, 4, 0, false)
	    : nullptr;
	if (w == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "[gen %u] Can't write %s: %s; retrying at the next scan\n",
		    gen, ctx.descfile.c_str(), rvl_strerror(ENOMEM));
		rvl_cbuf_destroy(text);
		return;
	}
	qf_json_object_begin(w);
	qf_json_object_field(w, "generation", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, gen);
	const std::string rest = rvl_rest_url();
	if (!rest.empty()) {
		qf_json_object_field(w, "ravlend", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, rest.c_str(), QF_JSON_NUL_TERMINATED);
	}
	{
		std::lock_guard<std::mutex> g(ctx.mtx);
		// The lock covers both the service list and the proxy slots, so that the file shows one
		// consistent state of them.
		if (!ctx.proxy.proxied_url.empty()) {
			qf_json_object_field(
			    w, "proxy", QF_JSON_NUL_TERMINATED);
			qf_json_object_begin(w);
			for (const auto &s : ctx.services) {
				// Holds this configuration while its strings are written, even if the service gets
				// a new one meanwhile.
				rvl_service_cfg_ptr c =
				    rvl_service_cfg_get(s.get());
				if (!c->proxy)
					continue;
				qf_json_object_field(
				    w, c->resource.data(), c->resource.size());
				qf_json_string(
				    w, c->server.data(), c->server.size());
			}
			// The catch-all path goes to the proxied console and comes after the resources of the
			// services.
			qf_json_object_field(w, "/", 1);
			qf_json_string(w, ctx.proxy.proxied_url.data(),
			    ctx.proxy.proxied_url.size());
			qf_json_object_end(w);
		}
		proxy_config_write(w);
	}
	qf_json_object_end(w);
	qf_json_destroy(w);

	// The full path serves the messages; the bare name is what the calls relative to descdir use.
	std::string tmp = ctx.descfile + ".tmp";
	std::string tmp_name = ctx.descname + ".tmp";
	// A failure here (no descriptor, a full disk) is transient: the file
	// keeps its last generation and the next scan writes it again.
	int fd = rvl_fs_create_fresh(ctx.descdir, tmp_name.c_str(), 0644);
	if (fd < 0) {
		rvl_log(RVL_LOG_ERROR,
		    "[gen %u] Can't write %s: %s; retrying at the next "
		    "scan\n",
		    gen, tmp.c_str(), rvl_strerror(errno));
		rvl_cbuf_destroy(text);
		return;
	}
	size_t n = 0;
	const char *bytes = rvl_cbuf_memory(text, &n);
	ssize_t written = write(fd, bytes, n);
	// Saved before close and the buffer's release can change errno.
	int write_errno = errno;
	close(fd);
	rvl_cbuf_destroy(text);
	// A short write counts as failed: the partial file is removed and the old one stays in use.
	if (written < 0 || (size_t)written != n) {
		rvl_log(RVL_LOG_ERROR,
		    "[gen %u] Failed writing %s: %s; retrying at the next "
		    "scan\n",
		    gen, tmp.c_str(),
		    written < 0 ? rvl_strerror(write_errno) : "short write");
		unlinkat(ctx.descdir, tmp_name.c_str(), 0);
		return;
	}
	// Both names are in one folder, so the rename replaces the file in one step and a reader sees
	// the old text or the new one.
	if (renameat(ctx.descdir, tmp_name.c_str(), ctx.descdir,
	        ctx.descname.c_str()) != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "[gen %u] Failed to rename %s to %s: %s\n", gen,
		    tmp.c_str(), ctx.descfile.c_str(), rvl_strerror(errno));
		return;
	}
	// Set after the rename and nowhere earlier, so that each failure above leaves the file due for
	// another write.
	ctx.alldescstate.store(gen);
	rvl_log(RVL_LOG_INFO, "[%s state %u] Proxy descriptor file updated.\n",
	    ctx.descfile.c_str(), gen);
}

// Whether a failure to reach the descriptors says that they are really
// gone: the folder or file is absent, or a name on its path is no folder.
// Any other failure (a shortage, a right refused, a read error) says
// nothing of the services it hides.
bool
really_absent(int error)
{
	return error == ENOENT || error == ENOTDIR;
}

// False when the directory could not be read whole: the services it did
// not show are then kept. Whole means every descriptor was read, or is
// really absent, or was read and is malformed.
bool
services_scan_path(const std::string &path, rvl_cbuf_t **buffer)
{
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr) {
		int e = errno;
		rvl_log(really_absent(e) ? RVL_LOG_DEBUG : RVL_LOG_ERROR,
		    "Failed to open %s: %s\n", path.c_str(), rvl_strerror(e));
		// A folder that does not exist counts as read whole: it holds no descriptors, and services
		// that came from it may go.
		return really_absent(e);
	}
	bool whole = true;
	const char *p = path.c_str();
	std::vector<std::string> names;
	errno = 0;
	// readdir returns null both at the end and on an error, and errno alone tells them apart, so
	// it is cleared before each call.
	for (struct dirent *de; (de = readdir(dir)) != nullptr; errno = 0)
		names.push_back(de->d_name);
	if (errno != 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to read %s: %s\n", p,
		    rvl_strerror(errno));
		whole = false;
	}
	for (const std::string &entry : names) {
		const char *name = entry.c_str();
		size_t len = entry.size();
		// The name needs something before the suffix: "a.json" has 6 characters and passes,
		// ".json" has 5 and does not. The underscore rule also keeps out the combined file under
		// its default name, "_all.json".
		if (len <= 5 || name[0] == '_' ||
		    strcmp(name + len - 5, ".json") != 0) {
			if (entry != "." && entry != "..")
				rvl_log(RVL_LOG_DEBUG,
				    "Ignoring non-descriptor %s/%s\n", p, name);
			continue;
		}
		rvl_error_t error = {};
		// Opened relative to the folder just listed, so both steps see the same folder.
		json_object *d =
		    rvl_json_file_read(dirfd(dir), name, buffer, &error);
		if (d == nullptr) {
			// No number: read whole but no JSON, the file's own.
			int e = rvl_error_code(&error);
			rvl_log(e == 0 || really_absent(e) ? RVL_LOG_WARNING
			                                   : RVL_LOG_ERROR,
			    "Failed to read %s/%s: %s\n", p, name,
			    e == 0 ? "malformed" : rvl_error_message(&error));
			// A file removed after the listing, or one that is not JSON, leaves the scan whole, so
			// its service may be destroyed. A refused right or a read error does not, and that
			// protects the service behind the file.
			if (e != 0 && !really_absent(e))
				whole = false;
			continue;
		}
		json_object *v;
		if (!json_object_is_type(d, json_type_object) ||
		    !json_object_object_get_ex(d, "name", &v) ||
		    !json_object_is_type(v, json_type_string)) {
			rvl_log(RVL_LOG_WARNING, "%s/%s: no name, skipping\n",
			    p, name);
		} else if (json_object_object_get_ex(d, "enabled", &v) &&
		    json_object_is_type(v, json_type_boolean) &&
		    !json_object_get_boolean(v)) {
			// Treated like a missing descriptor: it is not reconciled, so a service already
			// running from it is not renewed by this scan.
			rvl_log(RVL_LOG_INFO, "%s/%s: disabled, skipping\n", p,
			    name);
		} else if (!rvl_service_reconcile(d, &error)) {
			rvl_log(RVL_LOG_ERROR, "%s/%s: failed to start: %s\n",
			    p, name, rvl_error_message(&error));
		}
		json_object_put(d);
	}
	closedir(dir);
	return whole;
}

// On the layer's unit: one generation.
void
services_scan(void)
{
	// Raised before any descriptor is read, so that services met in this scan can be told from
	// those last met in an earlier one. It also makes the combined file due for a rewrite after
	// each scan.
	ctx.generation.fetch_add(1);
	uint32_t gen = ctx.generation.load();
	rvl_cbuf_t *buffer = rvl_cbuf_create(4096);
	if (buffer == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "svclayer: scan skipped: %s; retrying at the next scan\n",
		    rvl_strerror(ENOMEM));
		return;
	}
	bool whole = true;
	// The scan stands on the left of && on purpose: the other way round, one failed folder would
	// keep the later ones from being scanned at all.
	for (const std::string &path : ctx.svdpaths)
		whole = services_scan_path(path, &buffer) && whole;
	rvl_cbuf_destroy(buffer);
	// A scan cut short (a shortage, a right refused, a read error) says
	// nothing of the services it did not see: they stay until a whole
	// scan misses them.
	if (whole) {
		// With gen 7, a service still at 6 was not met and is destroyed, while one at 7 stays. The
		// loop walks a copy, because a deactivation changes ctx.services and takes its mutex.
		for (const auto &s : rvl_svclayer_services())
			if (rvl_service_cfg_get(s.get())->generation < gen)
				rvl_service_destroy(s);
	}
	// Comes after the removals, so that the file no longer names destroyed services. It runs after
	// an incomplete scan too.
	alldescriptors_write_now();
}

// The next scan in `seconds`, on the layer's unit. A timer that cannot be
// armed (no descriptor for the unit's timer set) is logged: the next
// directory change or requested rescan tries again, the process goes on.
void
rescan_schedule(int64_t seconds)
{
	if (!rvl_io_timer_rearm(ctx.svdtimer, seconds, "svclayer"))
		rvl_log(RVL_LOG_ERROR,
		    "svclayer: the next rescan waits for a change or a rescan "
		    "request\n");
}

void
svclayer_timer_event(rvl_io_timer_t *)
{
	rvl_log(RVL_LOG_DEBUG, "svclayer: timer event invoked\n");
	services_scan();
	// Armed again after the scan, so the interval counts from its end. This also returns to the
	// long interval after a folder change had shortened it.
	rescan_schedule(ctx.rescan_interval);
}

void
svclayer_fs_event(
    rvl_io_fs_t *, const char *path, const char *name, unsigned long mask)
{
	// The names serve the log alone: whatever changed, the timer leads to a full scan.
	rvl_log(RVL_LOG_DEBUG, "[%s] fs event invoked [sc %s mask %lu]\n", path,
	    name != nullptr ? name : "", mask);
	// A burst of changes leads to one scan a second after the last one.
	rescan_schedule(SVCLAYER_SETTLE_INTERVAL);
}

void
svclayer_pu_task(void *)
{
	rvl_pu_t *self = rvl_pu_current();
	rvl_io_fs_t *fs = rvl_io_fs_create(&self->notify);
	if (fs == nullptr) {
		rvl_log(RVL_LOG_EMERG,
		    "svclayer: failed to create fs listener: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	ctx.svdtimer = rvl_io_timer_delay_create(
	    ctx.rescan_interval, svclayer_timer_event, 0);
	if (ctx.svdtimer == nullptr) {
		rvl_log(RVL_LOG_EMERG, "svclayer: failed to create timer: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	// The watches are in place before the first scan below, so a change made during that scan
	// brings another one and is not missed.
	for (const std::string &path : ctx.svdpaths)
		if (!rvl_io_fs_listen(fs, path.c_str(),
		        RVL_IO_FS_CLOSE_WRITE | RVL_IO_FS_DELETE |
		            RVL_IO_FS_MOVE,
		        svclayer_fs_event)) {
			rvl_log(RVL_LOG_EMERG,
			    "[%s] failed to listen for events: %s\n",
			    path.c_str(), rvl_strerror(errno));
			rvl_exit_failure();
		}
	if (!rvl_io_timer_arm(ctx.svdtimer)) {
		rvl_log(RVL_LOG_EMERG, "svclayer: failed to arm timer: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	// Stored once the timer and watches exist. It ends the wait in rvl_svclayer_subsystem_init and
	// directs later sends to this unit.
	ctx.pu.store(self);
	services_scan();
	rvl_pu_default_slave(nullptr);
}

// Carries the requester's callback through the scan; one is allocated for each accepted request
// and deleted after the callback.
struct rescan_state {
	void (*join)(void *);
	void *closure;
};

// A requested rescan: refused while another one runs.
bool
svclayer_rescan(void (*join)(void *), void *closure, rvl_error_t *error)
{
	// Tests and sets in one atomic step: of two callers at the same moment, one sees the old bit
	// clear and goes on, the other gets EINPROGRESS.
	if (ctx.flags.fetch_or(SVCLAYER_F_SCANNING) & SVCLAYER_F_SCANNING)
		return rvl_error_set(
		    error, rvl_strerror(EINPROGRESS), EINPROGRESS);
	auto *st = new (std::nothrow) rescan_state{join, closure};
	if (st == nullptr) {
		// Must be given back here, or each later rescan would be refused as already running.
		ctx.flags.fetch_and(~SVCLAYER_F_SCANNING);
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
	rvl_svclayer_pu_send(
	    [](void *cl) -> void * {
		    services_scan();
		    // Normally the timer is pending and keeps its time. It is idle if an earlier arming
		    // failed, and then this brings the periodic scans back.
		    if (!rvl_io_timer_is_armed(ctx.svdtimer))
			    rescan_schedule(ctx.rescan_interval);
		    return cl;
	    },
	    st,
	    [](void *cl) {
		    auto *st = static_cast<rescan_state *>(cl);
		    // Runs while the scanning bit is still set, so a rescan requested from inside the
		    // callback is refused.
		    if (st->join != nullptr)
			    st->join(st->closure);
		    delete st;
		    // This request set the bit, so finding it clear means that the one-at-a-time rule was
		    // broken.
		    if (!(ctx.flags.fetch_and(~SVCLAYER_F_SCANNING) &
		            SVCLAYER_F_SCANNING))
			    abort();
	    });
	return true;
}

bool
svclayer_reload(const struct signalfd_siginfo *)
{
	// No callback is passed: nobody waits for a reload by signal, and a refusal is just logged.
	rvl_error_t error = {};
	if (!svclayer_rescan(nullptr, nullptr, &error))
		rvl_log(RVL_LOG_WARNING,
		    "Service Layer reload request ignored: %s\n",
		    rvl_error_message(&error));
	return true;
}

bool
svclayer_shutdown(const struct signalfd_siginfo *)
{
	// Works on a copy for the same reason as the scan does.
	for (const auto &s : rvl_svclayer_services())
		rvl_service_destroy(s);
	return true;
}

void
path_ensure(const std::string &path)
{
	if (!rvl_fs_ensure_path(path.c_str(), (uid_t)-1, (gid_t)-1, 0700)) {
		rvl_log(RVL_LOG_EMERG, "[%s] Failed to ensure path: %s\n",
		    path.c_str(), rvl_strerror(errno));
		rvl_exit_failure();
	}
}

// False when the block or the key is missing, with *out unchanged so that the caller can apply its
// default. A value of another type ends the process.
bool
string_member(json_object *block, const char *key, std::string *out)
{
	json_object *v;
	if (block == nullptr || !json_object_object_get_ex(block, key, &v))
		return false;
	if (!json_object_is_type(v, json_type_string)) {
		rvl_log(RVL_LOG_EMERG, "svclayer.%s must be a string\n", key);
		rvl_exit_failure();
	}
	*out = json_object_get_string(v);
	return true;
}

void
svclayer_proxy_init(json_object *block)
{
	json_object *v, *port = nullptr, *service = nullptr;
	if (block == nullptr)
		return;
	if (json_object_object_get_ex(block, "disabled", &v) &&
	    json_object_get_boolean(v)) {
		ctx.proxy.disabled = true;
		// The other keys are not looked at then, so a mistake in them goes unreported.
		return;
	}
	json_object_object_get_ex(block, "port", &port);
	json_object_object_get_ex(block, "service", &service);
	if (port != nullptr && service != nullptr)
		die("Invalid config specifies both proxy port and service\n");
	if (port != nullptr) {
		int64_t p = json_object_get_int64(port);
		if (!json_object_is_type(port, json_type_int) || p < 0 ||
		    p > UINT32_MAX)
			die("Proxy port must be an unsigned integer.\n");
		// The number is kept as text too; the largest accepted value, 4294967295, has 10 digits
		// and fits.
		int n = snprintf(ctx.proxy.service, sizeof ctx.proxy.service,
		    "%lld", (long long)p);
		if (n < 0 || (size_t)n >= sizeof ctx.proxy.service)
			die("Proxy port number too long.\n");
		ctx.proxy.port = (uint32_t)p;
	} else if (service != nullptr) {
		const char *text = json_object_get_string(service);
		uint16_t p = 0;
		if (strlen(text) >= sizeof ctx.proxy.service)
			die("Proxy service name too long.\n");
		// For example, "https" becomes port 443 and is kept below as "443".
		if (!rvl_port_from_string(text, &p))
			die("Invalid proxy service.\n");
		ctx.proxy.port = p;
		// Listeners are stored with port numbers: a service name is
		// kept as its number so that the proxy's listener is found.
		snprintf(ctx.proxy.service, sizeof ctx.proxy.service, "%u",
		    (unsigned int)p);
	}
	// When the key is missing the address stays empty, which matches any address.
	string_member(block, "address", &ctx.proxy.address);
}

// Test knobs: the rescan interval and the registration schedule, in
// seconds.
void
intervals_init(json_object *block)
{
	json_object *b, *v;
	if (block != nullptr &&
	    json_object_object_get_ex(block, "rescan_interval", &v)) {
		if (!json_object_is_type(v, json_type_int) ||
		    json_object_get_int64(v) < 1)
			die("svclayer.rescan_interval must be a positive "
			    "integer\n");
		ctx.rescan_interval = json_object_get_int64(v);
	}
	if (block == nullptr ||
	    !json_object_object_get_ex(block, "registration_intervals", &b))
		return;
	// Pairs each key with the schedule value it sets, so one check serves them all; a key that is
	// not given keeps its default.
	const struct {
		const char *key;
		int64_t *slot;
	} keys[] = {
	    {"first", &rvl_service_schedule.first},
	    {"failing", &rvl_service_schedule.failing},
	    {"heartbeat", &rvl_service_schedule.heartbeat},
	};
	for (const auto &k : keys)
		if (json_object_object_get_ex(b, k.key, &v)) {
			if (!json_object_is_type(v, json_type_int) ||
			    json_object_get_int64(v) < 1)
				die("svclayer.registration_intervals must be "
				    "positive integers\n");
			*k.slot = json_object_get_int64(v);
		}
}

// Walk of the console listeners for the proxy bootstrap.
struct proxy_check_state {
	// Zero means not found yet.
	uint32_t proxy_port, proxied_port;
	bool configured;
};

// Assigns the two roles while walking the listeners; those of another type are passed over.
bool
http_console_proxy_check(rvl_listener_t *l, void *closure)
{
	auto *st = static_cast<proxy_check_state *>(closure);
	if (strcmp(rvl_listener_type(l), "http/console") != 0)
		return false;
	uint32_t port = rvl_listener_port(l);
	// With a configured proxy the match decides the role, not the order, and the result turns true
	// once both ports are known.
	if (st->configured) {
		if (rvl_svclayer_listener_is_proxy(l))
			st->proxy_port = port;
		else
			st->proxied_port = port;
		return st->proxy_port != 0 && st->proxied_port != 0;
	}
	// Without one, the first port becomes the proxy's, but 443 takes that role from it. Listeners
	// 8080 then 443 give proxy 443 and proxied 8080; 8080 then 9090 give proxy 8080 and proxied
	// 9090.
	if (st->proxy_port == 0) {
		st->proxy_port = port;
	} else if (port == 443) {
		st->proxied_port = st->proxy_port;
		st->proxy_port = port;
	} else {
		st->proxied_port = port;
	}
	return false;
}

// The descriptor folders, the layer's own folder and its combined file.
void
paths_read(json_object *json, std::vector<std::string> *descriptors,
    std::string *varpath, std::string *descfile)
{
	// Fills the caller's variables and leaves ctx alone, so that start-up and rvl_svclayer_folders
	// derive the same paths.
	json_object *block = nullptr, *v;
	if (json != nullptr)
		json_object_object_get_ex(json, "svclayer", &block);
	const char *varprefix = cf.varprefix != nullptr ? cf.varprefix : ".";

	descriptors->clear();
	if (block != nullptr &&
	    json_object_object_get_ex(block, "descriptorpaths", &v)) {
		if (!json_object_is_type(v, json_type_array))
			die("svclayer.descriptorpaths must be an array\n");
		for (size_t i = 0; i < json_object_array_length(v); i++) {
			json_object *p = json_object_array_get_idx(v, i);
			if (!json_object_is_type(p, json_type_string))
				die("svclayer.descriptorpaths must hold "
				    "strings\n");
			descriptors->push_back(json_object_get_string(p));
		}
	}
	// An empty array is treated like a missing key, and both default folders are used.
	if (descriptors->empty()) {
		descriptors->push_back(SVCLAYER_DEFAULT_DESCRIPTORS);
		descriptors->push_back(std::string(varprefix) + "/services.d/");
	}
	if (!string_member(block, "varpath", varpath))
		*varpath = std::string(varprefix) + "/svclayer/";
	// With the default varpath under "." this gives "./svclayer//_all.json". The double slash is
	// harmless, and folder_of turns it back into exactly varpath.
	if (!string_member(block, "alldescriptorfile", descfile))
		*descfile = *varpath + "/_all.json";
}

// The folder of a file's path ("." for a bare name).
std::string
folder_of(const std::string &file)
{
	// "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".".
	size_t slash = file.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : file.substr(0, slash);
}

} // namespace

void
rvl_svclayer_folders(json_object *json, std::vector<std::string> *descriptors,
    std::vector<std::string> *written)
{
	std::string varpath, descfile;
	paths_read(json, descriptors, &varpath, &descfile);
	written->clear();
	written->push_back(varpath);
	std::string folder = folder_of(descfile);
	// Compared as text, which is enough for the default file name: its folder comes out equal to
	// varpath, with or without a slash at the end, and is not listed twice.
	if (folder != varpath)
		written->push_back(folder);
}

void
rvl_svclayer_subsystem_init(json_object *json)
{
	json_object *block = nullptr, *v;
	if (json != nullptr)
		json_object_object_get_ex(json, "svclayer", &block);
	// Comes first: the folders must exist and descdir must be open before the combined file can be
	// written below.
	paths_read(json, &ctx.svdpaths, &ctx.varpath, &ctx.descfile);
	for (const std::string &p : ctx.svdpaths)
		path_ensure(p);
	path_ensure(ctx.varpath);
	// The combined file is written through the folder start-up checked.
	std::string folder = folder_of(ctx.descfile);
	ctx.descdir = rvl_fs_checked_dup(folder.c_str());
	if (ctx.descdir < 0)
		ctx.descdir = open(folder.c_str(),
		    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (ctx.descdir < 0) {
		rvl_log(RVL_LOG_EMERG, "[%s] Failed to open: %s\n",
		    folder.c_str(), rvl_strerror(errno));
		rvl_exit_failure();
	}
	size_t slash = ctx.descfile.rfind('/');
	// The name alone, as the file calls work relative to descdir.
	ctx.descname = slash == std::string::npos
	    ? ctx.descfile
	    : ctx.descfile.substr(slash + 1);
	intervals_init(block);

	if (block != nullptr &&
	    json_object_object_get_ex(block, "disabled", &v) &&
	    json_object_get_boolean(v)) {
		ctx.disabled = ctx.proxy.disabled = true;
		// The file is still written once, so that the outside proxy finds a valid one without
		// services. No unit is started, so later write requests do nothing.
		alldescriptors_write_now();
		rvl_log(RVL_LOG_INFO, "Disabling Service Layer.\n");
		return;
	}
	json_object *proxy = nullptr;
	if (block != nullptr)
		json_object_object_get_ex(block, "proxy", &proxy);
	svclayer_proxy_init(proxy);
	alldescriptors_write_now();

	if (!rvl_pu_spawn(svclayer_pu_task, nullptr, RVL_PU_WORKLOAD_IDLE,
	        RVL_PU_F_EPOLL | RVL_PU_F_SMR, "svclayer"))
		die("Failed to create pu.\n");
	// Waits until the unit has its timer and watches, because the reload handler registered below
	// sends work to it.
	while (ctx.pu.load() == nullptr)
		rvl_pu_sleep_us(1);
	rvl_signal_shutdown_register_handler(svclayer_shutdown);
	rvl_signal_reload_register_handler(svclayer_reload);
}

uint32_t
rvl_svclayer_generation(void)
{
	return ctx.generation.load();
}

void
rvl_svclayer_generation_bump(void)
{
	// Marks the combined file as outdated but does not write it; callers follow with
	// rvl_svclayer_alldescriptors_write.
	ctx.generation.fetch_add(1);
}

void
rvl_svclayer_alldescriptors_reset(void)
{
	// Generations start at 1, so 0 differs from the current one and the next write goes through
	// without a new generation.
	ctx.alldescstate.store(0);
}

void
rvl_svclayer_alldescriptors_write(void)
{
	if (ctx.pu.load() == nullptr)
		return; // no unit: start-up writes it, or the layer is off
	// Sent to the layer's unit, so that a write asked for by another unit does not overlap a
	// scan's write of the same temporary file.
	rvl_svclayer_pu_send(
	    [](void *) -> void * {
		    alldescriptors_write_now();
		    return nullptr;
	    },
	    nullptr, nullptr);
}

bool
rvl_svclayer_on_unit(void)
{
	// The null test is needed: before the unit starts, both sides can be null and would compare
	// equal.
	return rvl_pu_current() != nullptr && rvl_pu_current() == ctx.pu.load();
}

void
rvl_svclayer_pu_send(void *(*fn)(void *), void *closure, void (*join)(void *))
{
	rvl_pu_t *pu = ctx.pu.load();
	// Runs in place when there is no unit yet, when the caller is not on a unit, or when it is
	// already on the right one. fn and join are then finished on return; otherwise they may still
	// be pending.
	if (pu == nullptr || rvl_pu_current() == nullptr ||
	    rvl_pu_current() == pu) {
		void *r = fn(closure);
		if (join != nullptr)
			join(r);
		return;
	}
	struct call {
		void *(*fn)(void *);
		void *closure;
		void (*join)(void *);
		void *result;
	};
	// Without a join the record is deleted right after fn. With one it carries the result to the
	// join and is deleted there.
	auto *c = new call{fn, closure, join, nullptr};
	rvl_pu_send(
	    pu,
	    [](rvl_pu_task_t *, void *cl) -> void * {
		    auto *c = static_cast<call *>(cl);
		    c->result = c->fn(c->closure);
		    if (c->join == nullptr) {
			    delete c;
			    return nullptr;
		    }
		    return c;
	    },
	    c,
	    [](void *cl) {
		    auto *c = static_cast<call *>(cl);
		    c->join(c->result);
		    delete c;
	    });
}

rvl_service_ptr
rvl_svclayer_service_get(const char *name)
{
	std::lock_guard<std::mutex> g(ctx.mtx);
	// The list is newest first, so of two services with one name the newer is found. The shared
	// pointer keeps it alive after the lock is released.
	for (const auto &s : ctx.services)
		if (rvl_service_cfg_get(s.get())->name == name)
			return s;
	return nullptr;
}

std::vector<rvl_service_ptr>
rvl_svclayer_services(void)
{
	std::lock_guard<std::mutex> g(ctx.mtx);
	// Returned by value, so callers can walk the list and destroy services without holding the
	// lock.
	return ctx.services;
}

void
rvl_svclayer_service_activate(const rvl_service_ptr &s)
{
	{
		std::lock_guard<std::mutex> g(ctx.mtx);
		// Put in front to keep the newest-first order that lookups by name rely on.
		ctx.services.insert(ctx.services.begin(), s);
	}
	s->flags.fetch_or(RVL_SERVICE_F_STARTED);
	rvl_log(RVL_LOG_DEBUG, "[%s] Service activated\n",
	    rvl_service_cfg_get(s.get())->name.c_str());
}

void
rvl_svclayer_service_deactivate(const rvl_service *s)
{
	{
		std::lock_guard<std::mutex> g(ctx.mtx);
		for (auto it = ctx.services.begin(); it != ctx.services.end();
		     ++it)
			if (it->get() == s) {
				ctx.services.erase(it);
				// The erase makes the iterator invalid, so the walk must stop here. A service that
				// is not in the list is ignored.
				break;
			}
	}
	// s is still read after its entry is gone, so the caller must hold a reference of its own.
	rvl_log(RVL_LOG_DEBUG, "[%s] Service deactivated\n",
	    rvl_service_cfg_get(s)->name.c_str());
}

bool
rvl_svclayer_rescan(void (*join)(void *), void *closure, rvl_error_t *error)
{
	// A disabled layer has no unit and no timer, so a scan must not start.
	if (ctx.disabled)
		return rvl_error_set(error, "service layer disabled", EPERM);
	return svclayer_rescan(join, closure, error);
}

bool
rvl_svclayer_has_proxy(void)
{
	return !ctx.proxy.disabled;
}

bool
rvl_svclayer_listener_is_proxy(const rvl_listener_t *l)
{
	if (ctx.proxy.disabled)
		return false;
	const char *address =
	    ctx.proxy.address.empty() ? nullptr : ctx.proxy.address.c_str();
	// A listener is the proxy if it would clash with the configured address and port; a null
	// address stands for any.
	bool is = rvl_listener_conflict(l, address, ctx.proxy.service);
	rvl_log(RVL_LOG_DEBUG, "[listener %p] %s proxy config %s:%s\n",
	    (const void *)l, is ? "is" : "is not",
	    address != nullptr ? address : "<any>", ctx.proxy.service);
	return is;
}

bool
rvl_svclayer_register_proxy_url(rvl_httpd_listener_t *b)
{
	rvl_listener_t *l = rvl_httpd_listener_listener(b);
	bool registered = false;

	if (!ctx.proxy.disabled && l != nullptr &&
	    rvl_svclayer_listener_is_proxy(l)) {
		std::lock_guard<std::mutex> g(ctx.mtx);
		if (ctx.proxy.proxy_hl == nullptr) {
			// The slot keeps its own reference, given back in
			// rvl_svclayer_unregister_proxy_listener.
			rvl_httpd_listener_addref(b);
			ctx.proxy.proxy_hl = b;
			registered = true;
		} else {
			// Each console unit has its own binding of the one
			// proxy listener: they all are the proxy.
			return rvl_httpd_listener_listener(
			           ctx.proxy.proxy_hl) == l;
		}
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] %s httpd listener as proxy\n", (void *)b,
	    registered ? "registered" : "did not register");
	if (registered) {
		// Done after the lock is released: the write may run in place and takes the same mutex,
		// which cannot be locked twice. The bump comes first, or the write would see no change.
		rvl_svclayer_generation_bump();
		rvl_svclayer_alldescriptors_write();
	}
	return registered;
}

void
rvl_svclayer_register_proxied_url(rvl_httpd_listener_t *b)
{
	char *url;
	{
		std::lock_guard<std::mutex> g(ctx.mtx);
		// The first binding with a URL wins. One without a URL leaves the slot free for a later
		// one.
		if (ctx.proxy.proxied_hl != nullptr)
			return;
		url = rvl_httpd_listener_url(b);
		if (url == nullptr)
			return;
		rvl_httpd_listener_addref(b);
		ctx.proxy.proxied_hl = b;
		ctx.proxy.proxied_url = url;
	}
	// Outside the lock again, because the write takes it.
	rvl_svclayer_generation_bump();
	rvl_svclayer_alldescriptors_write();
	rvl_log(RVL_LOG_DEBUG, "Registered HTTP %s as proxied REST\n", url);
	free(url);
}

void
rvl_svclayer_unregister_proxy_listener(rvl_httpd_listener_t *b)
{
	std::lock_guard<std::mutex> g(ctx.mtx);
	// Gives back the reference taken at registration; a binding in neither slot is ignored.
	if (ctx.proxy.proxied_hl == b) {
		ctx.proxy.proxied_hl = nullptr;
		rvl_httpd_listener_delref(b);
	} else if (ctx.proxy.proxy_hl == b) {
		ctx.proxy.proxy_hl = nullptr;
		rvl_httpd_listener_delref(b);
	}
}

void
rvl_httpd_proxy_bootstrap(void)
{
	if (ctx.proxy.disabled)
		return;
	// A non-empty service text means that the configuration names the proxy, and the walk then
	// matches listeners against it.
	proxy_check_state st = {0, 0, ctx.proxy.service[0] != '\0'};
	rvl_listener_foreach(http_console_proxy_check, &st);
	if (!st.configured && st.proxy_port == 0) {
		// No console listener with a port of its own (none at all, or
		// only ones that take a free port): nothing to stand in front
		// of, and no port to give the proxy.
		rvl_log(
		    RVL_LOG_INFO, "Service Layer: no console port to proxy.\n");
		ctx.proxy.disabled = true;
		return;
	}
	if (!st.configured && st.proxy_port != 0) {
		// The port found is kept as if it had been configured, so that
		// rvl_svclayer_listener_is_proxy recognises this listener later.
		ctx.proxy.port = st.proxy_port;
		snprintf(ctx.proxy.service, sizeof ctx.proxy.service, "%u",
		    st.proxy_port);
	}
	// No console is left to stand behind the proxy, so one is made. With a lone console on 8080
	// and no configuration, 8080 becomes the proxy and the new listener on 5080 the proxied side.
	if (st.proxied_port == 0) {
		char service[16];
		snprintf(
		    service, sizeof service, "%u", SVCLAYER_FORWARDER_PORT);
		if (!rvl_httpd_listener_create("Forwarder", "0.0.0.0", service,
		        false, SVCLAYER_LISTENER_CONCURRENCY)) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to create forwarder port %u\n",
			    SVCLAYER_FORWARDER_PORT);
			rvl_exit_failure();
		}
		st.proxied_port = SVCLAYER_FORWARDER_PORT;
	}
	// Reached only with a configured proxy, since without one a port was found above. With 443
	// configured and a console on 8080, this creates the listener on 443.
	if (st.proxy_port == 0) {
		if (!rvl_httpd_listener_create("Proxy", "0.0.0.0",
		        ctx.proxy.service, false,
		        SVCLAYER_LISTENER_CONCURRENCY)) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to create proxy service %s\n",
			    ctx.proxy.service);
			rvl_exit_failure();
		}
		st.proxy_port = ctx.proxy.port;
	}
	rvl_log(RVL_LOG_INFO, "Service Layer: proxying port %u to port %u.\n",
	    st.proxy_port, st.proxied_port);
	// Makes the file due again now that the listeners are settled.
	rvl_svclayer_generation_bump();
	rvl_svclayer_alldescriptors_write();
}
