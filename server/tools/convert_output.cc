/*
 * Writes the content under a name holding the process id, then renames it, removing that file on
 * either failure.
 */
#include "convert_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

bool
convert_output_write(
    const std::string &path, const std::string &content, std::string *error)
{
	const std::string temp = path + ".tmp." + std::to_string(getpid());
	{
		std::ofstream out(temp, std::ios::binary | std::ios::trunc);
		out.write(content.data(), std::streamsize(content.size()));
		// Flushing first brings buffered write errors out here, where the destructor would swallow
		// them.
		out.flush();
		if (!out.good()) {
			unlink(temp.c_str());
			*error = "cannot write " + temp;
			return false;
		}
	}
	if (rename(temp.c_str(), path.c_str()) != 0) {
		*error = "cannot rename " + temp + ": " + strerror(errno);
		unlink(temp.c_str());
		return false;
	}
	return true;
}
