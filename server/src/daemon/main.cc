// ravlend: options, the configuration file, process preparations, the
// initialisers in their fixed order and the hand-over to the main loop.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>
#include <sqlite3.h>

#include "base/config.h"
#include "core/console.h"
#include "core/pu.h"
#include "core/signal.h"
#include "base/daemon.h"
#include "base/error.h"
#include "base/fd.h"
#include "daemon/initialisers.h"
#include "http/httpd.h"
#include "http/listener.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "daemon/store_lock.h"
#include "mox/mox.h"
#include "objstore/ns.h"
#include "rvldb/rvldb.h"
#include "objstore/storage.h"
#include "objstore/subsystems.h"

#define RVL_CF_ENV "VX_RAVLEND_CF"

namespace {

void
usage(FILE *out, const char *argv0)
{
	fprintf(out,
	    "Usage: %s [options]\n\n"
	    "    -c [configuration file]    Configuration file to read for "
	    "server options.\n"
	    "    -f                         Run in foreground mode.\n"
	    "    -b                         Send all dumps to blackhole.\n"
	    "    -v                         Print version and exit.\n"
	    "    -F                         Force re-evaluation and indexing "
	    "of objects.\n"
	    "    -h                         Print this help text and exit.\n"
	    "    -m                         Reclaim memory of mmaped crash "
	    "dumps.\n",
	    argv0);
}

// Stops a crashed process so that a developer can attach a debugger.
void
fault_handler(int)
{
	static const char msg[] = "hang\n";
	if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) {
		// Nothing else can be done in a signal handler.
	}
	for (;;)
		pause();
}

// Until logging is set up from the "log" block, every failure is an ERROR
// record on standard error only.
[[noreturn]] void
early_fail(void)
{
	rvl_exit_failure();
}

// The configuration file stays open and mapped for the life of the process.
// Re-indexing, idle connections and open objects all take descriptors:
// the soft limit is raised to the hard one, and both are logged.
void
descriptor_limit_raise(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
		rvl_log(RVL_LOG_WARNING,
		    "Unable to read descriptor limit: %s\n",
		    rvl_strerror(errno));
		return;
	}
	rlim_t was = rl.rlim_cur;
	if (rl.rlim_cur != rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
			rvl_log(RVL_LOG_WARNING,
			    "Unable to raise descriptor limit from %llu to "
			    "%llu: %s\n",
			    (unsigned long long)was,
			    (unsigned long long)rl.rlim_max,
			    rvl_strerror(errno));
			rl.rlim_cur = was;
		}
	}
	rvl_log(RVL_LOG_NOTICE,
	    "Descriptor limit: soft %llu (was %llu), hard %llu.\n",
	    (unsigned long long)rl.rlim_cur, (unsigned long long)was,
	    (unsigned long long)rl.rlim_max);
}

bool
listener_count(rvl_listener_t *, void *closure)
{
	++*static_cast<unsigned long *>(closure);
	return false;
}

// Once the projects and listeners are open: a descriptor limit that leaves
// each listener fewer than its minimum of connections is said at start-up,
// not found out under load. Column files count at their cache's bound
// (however many happen to be open now), whatever the number of projects.
void
descriptor_need_check(void)
{
	unsigned long limit = rvl_fd_limit(), listeners = 0;
	unsigned long open_now = rvl_fd_open_count();
	if (limit == 0 || open_now == 0)
		return;
	unsigned long columns_open = rvldb_file_cache_open();
	unsigned long columns = rvldb_file_cache_bound();
	unsigned long others =
	    open_now > columns_open ? open_now - columns_open : 0;
	rvl_listener_foreach(listener_count, &listeners);
	unsigned long need = others + columns +
	    listeners * RVL_LISTENER_CONCURRENCY_MIN;
	if (limit >= need)
		return;
	rvl_log(RVL_LOG_WARNING,
	    "Descriptor limit %lu is below the %lu this server needs: %lu "
	    "open after start-up for its projects and files, %lu for column "
	    "files (\"rvldb\" \"open_files\"), and %u connections for each "
	    "of its %lu listeners.\n",
	    limit, need, others, columns, RVL_LISTENER_CONCURRENCY_MIN,
	    listeners);
}

// SIGINT, SIGQUIT, SIGTERM: the first shutdown step. New connections are
// refused; requests already begun are answered (each connection closes
// after its answer), for at most kShutdownDrainMs, so that a client is
// never reset after its report was stored. Then the other steps run.
constexpr long kShutdownDrainMs = 10000;

bool
requests_drain(const struct signalfd_siginfo *)
{
	rvl_log(RVL_LOG_NOTICE,
	    "Stopping: no new connections; answering those in flight.\n");
	rvl_listener_stop_accepting();
	long waited = 0;
	for (; rvl_httpd_requests_in_flight() > 0 && waited < kShutdownDrainMs;
	     waited += 2)
		rvl_pu_sleep_us(2000);
	int64_t left = rvl_httpd_requests_in_flight();
	if (left > 0)
		rvl_log(RVL_LOG_WARNING,
		    "Shutdown: %lld requests still unanswered after %ld ms.\n",
		    (long long)left, waited);
	return true;
}

struct json_object *
configuration_load(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		rvl_log_stderr(RVL_LOG_ERROR,
		    "Failed to open configuration file [%s]: %s\n", path,
		    rvl_strerror(errno));
		early_fail();
	}
	struct stat st;
	if (fstat(fd, &st) == -1) {
		rvl_log_stderr(RVL_LOG_ERROR,
		    "Failed to extract information on configuration.\n");
		early_fail();
	}
	void *map = mmap(NULL, (size_t)st.st_size, PROT_READ,
	    MAP_SHARED | MAP_POPULATE, fd, 0);
	if (map == MAP_FAILED) {
		rvl_log_stderr(
		    RVL_LOG_ERROR, "Failed to map configuration file.\n");
		early_fail();
	}
	// The mapping is not NUL-terminated: parse exactly its length.
	char why[160] = "";
	struct json_object *json = rvl_json_parse_len_why(
	    static_cast<const char *>(map), (size_t)st.st_size, why, sizeof why);
	if (json == NULL) {
		rvl_log_stderr(RVL_LOG_ERROR,
		    "Failed to parse configuration file [%s]: %s.\n", path, why);
		early_fail();
	}
	if (!json_object_is_type(json, json_type_object)) {
		rvl_log_stderr(RVL_LOG_ERROR,
		    "Failed to parse configuration file [%s]: the document is "
		    "not a JSON object.\n",
		    path);
		early_fail();
	}
	return json;
}

// The run directory's ravlend.pid names the running server (the detached
// process), so that it can be stopped with kill $(cat RUN/ravlend.pid). It
// goes last when the server stops (after the drain and every shutdown
// step, or a failure), with the console socket: while both are there the
// store's locks are held, so that no second server takes the run directory
// while this one still answers.
void
pid_file_write(void)
{
	// Written when the run directory was locked, before anything else.
	const char *path = rvl_store_lock_pid_path();
	if (path == nullptr)
		return;
	rvl_log(RVL_LOG_INFO, "Process id %ld written to %s.\n", (long)getpid(),
	    path);
}

// The last step before the process ends, a clean stop or a failure.
void
run_files_remove(void)
{
	rvl_console_socket_remove();
	rvl_store_lock_pid_remove();
}

} // namespace

int
main(int argc, char **argv)
{
	const char *config_path = NULL;
	bool foreground = false;
	int c;

	// Command-line options.
	while ((c = getopt(argc, argv, "dvhc:fFm")) != -1) {
		switch (c) {
		case 'c':
			config_path = optarg;
			break;
		case 'f':
			foreground = true;
			break;
		case 'F':
			cf.reprocess = true;
			break;
		case 'm':
			cf.reclaim_mmap_memory = true;
			break;
		case 'v':
			printf("%s\n", rvl_version());
			return 0;
		case 'h':
			usage(stdout, argv[0]);
			return 0;
		case 'd':
			break;
		default:
			usage(stderr, argv[0]);
			return 1;
		}
	}
	if (optind < argc) {
		usage(stderr, argv[0]);
		return 1;
	}
	if (config_path == NULL) {
		rvl_log_stderr(
		    RVL_LOG_ERROR, "Configuration file must be specified.\n");
		usage(stderr, argv[0]);
		return 1;
	}

	// Signal dispositions, the routed-signal mask and the file mask, before
	// any other thread exists.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
		rvl_log_stderr(
		    RVL_LOG_ERROR, "Failed to register signal handler.\n");
		early_fail();
	}
	rvl_signal_fatal_log_install();
	if (getenv("DEBUG") != NULL) {
		signal(SIGSEGV, fault_handler);
		signal(SIGABRT, fault_handler);
	}
	sigset_t blocked;
	rvl_signal_routed_set(&blocked);
	if (sigprocmask(SIG_BLOCK, &blocked, NULL) != 0) {
		rvl_log_stderr(
		    RVL_LOG_ERROR, "Failed to initialize signal handlers.\n");
		early_fail();
	}
	umask(0066);

	// Hold log lines until the "log" block's masks are known, calibrate the
	// clock, start SQLite.
	rvl_log_hold();
	rvl_md_init();
	sqlite3_initialize();

	// The configuration file and the keys read before logging.
	struct json_object *json = configuration_load(config_path);
	if (setenv(RVL_CF_ENV, config_path, 1) != 0) {
		rvl_log_stderr(
		    RVL_LOG_ERROR, "Failed to export %s.\n", RVL_CF_ENV);
		early_fail();
	}
	rvl_config_read_startup_keys(json);
	rvl_store_lock_config_file_set(config_path);

	// Logging, then metrics.
	rvl_log_subsystem_init(json);
	rvl_config_check(json, config_path);
	rvl_metric_subsystem_init(json);
	descriptor_limit_raise();

	// Daemonise: the starting process exits once start-up is done. A
	// detached server logs to syslog only: where no syslog daemon takes
	// records, its log would be lost without a word.
	int syslog_why = 0;
	if (!foreground && !rvl_daemon_syslog_reachable(_PATH_LOG, &syslog_why))
		rvl_log_stderr(RVL_LOG_WARNING,
		    "No syslog daemon takes records at %s (%s): once detached, "
		    "ravlend's log is lost. Run it with -f and keep its "
		    "standard error, or start a syslog daemon.\n",
		    _PATH_LOG, rvl_strerror(syslog_why));
	if (!foreground && !rvl_daemon_start()) {
		rvl_log(RVL_LOG_EMERG, "Failed to daemonize.\n");
		rvl_exit_failure();
	}

	// The initialiser table: every subsystem in its fixed order.
	rvl_initialisers_run(json);

	// Pre-model migrations, the configuration graph, listener and TLS
	// bootstraps, pre-loader migrations, the loader.
	if (!rvl_migration_execute(RVL_MIGRATION_EP_PRE_MOX))
		rvl_exit_failure();
	rvl_log(RVL_LOG_NOTICE, "Initializing business objects...\n");
	mox_subsystem_init(mox_models_section, mox_objects_section);
	mox_error_t error = {};
	mox_source_t *source =
	    mox_source_sqlite_open(rvl_config_db_path(), &error);
	if (source == NULL) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to open configuration database: %s\n",
		    error.message);
		rvl_exit_failure();
	}
	if (!mox_model_apply("configuration", source, &error)) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to apply configuration database: %s\n",
		    error.message != NULL ? error.message : "unknown error");
		rvl_exit_failure();
	}
	// Every configured object has taken back the stores its deletions,
	// not stored, left aside; the moves left are those of deletions
	// stored: finished.
	rvl_ns_aside_settle();
	rvl_listener_bootstrap();
	rvl_ssl_bootstrap();
	// Registered last, so run first.
	rvl_signal_shutdown_register_handler(requests_drain);
	if (!rvl_migration_execute(RVL_MIGRATION_EP_PRE_LOADER))
		rvl_exit_failure();
	rvl_loader_subsystem_init(json);
	rvl_object_feed_start();
	// This unit serves the administration listener and the socket console,
	// whose changes reach the disks: its dispatchers to them are made now,
	// as every other unit's are at its start.
	if (!rvl_storage_dispatchers_prepare()) {
		rvl_log(RVL_LOG_EMERG,
		    "The maintenance unit's dispatchers to the disks could not "
		    "be made.\n");
		rvl_exit_failure();
	}
	descriptor_need_check();

	// The main thread's loop, for the rest of the process's life. From
	// here a failure on any unit stops the server in order.
	pid_file_write();
	rvl_exit_last_set(run_files_remove);
	rvl_daemon_ready();
	rvl_exit_failure_handoff_set(rvl_signal_shutdown_fail);
	if (!rvl_pu_enter())
		rvl_exit_failure();
	rvl_exit_now(0);
}
