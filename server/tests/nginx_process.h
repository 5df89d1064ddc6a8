#pragma once
// nginx in the foreground on a configuration the test wrote (prefix is its
// working directory; its error log goes there): the TLS terminator and the
// same-host proxy of the daemon tests. Stopped by its process id.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// A whole nginx configuration for a prefix directory: the foreground
// process, its files under the prefix, and the given server blocks.
inline std::string
nginx_conf(const std::string &prefix, const std::string &servers)
{
	std::string conf = "daemon off; master_process off; "
	                   "worker_processes 1;\n"
	                   "pid " +
	    prefix + "/nginx.pid;\nerror_log " + prefix +
	    "/error.log;\nevents { worker_connections 64; }\n"
	    "http {\n access_log off;\n";
	for (const char *d :
	    {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
		conf += std::string(" ") + d + "_temp_path " + prefix + "/" +
		    d + ";\n";
	return conf + servers + "}\n";
}

class nginx_process {
public:
	nginx_process(const std::string &prefix, const std::string &conf)
	{
		std::vector<std::string> args = {"nginx", "-p", prefix, "-e",
		    prefix + "/error.log", "-c", conf};
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		extern char **environ;
		if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(),
		        environ) != 0)
			pid_ = -1;
	}
	~nginx_process()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		int status;
		for (int i = 0; i < 100; i++) {
			if (waitpid(pid_, &status, WNOHANG) == pid_)
				return;
			usleep(50000);
		}
		kill(pid_, SIGKILL);
		waitpid(pid_, &status, 0);
	}
	bool
	started() const
	{
		return pid_ > 0;
	}

private:
	pid_t pid_ = -1;
};
