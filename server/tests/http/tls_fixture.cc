/*
 * Makes the TLS test files by running openssl commands in a scratch directory and reads the
 * results into strings; the first call does the work and later calls return its outcome.
 */
#include "tls_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../temp_dir.h"

std::string
file_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

namespace {

bool
run(const std::string &cmd)
{
	return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

const tls_fixture *
tls_fixture_get()
{
	static tls_fixture f;
	static bool tried, ok;

	if (tried)
		return ok ? &f : nullptr;
	tried = true;
	// Static, so the directory and the paths handed out stay valid for the rest of the process.
	static rvl_test::TempDir scratch;
	f.dir = scratch.path();
	const std::string d = f.dir + "/";
	const std::string ec =
	    "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
	// The temporary stream closes at the end of this statement, so the text is on file before
	// openssl reads it.
	std::ofstream(d + "ext")
	    << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
	// Order matters: the third command signs the request made by the second with the key made by
	// the first.
	ok = run("openssl req -x509 " + ec +
	         " -days 2 -subj /CN=ravlen-test-ca"
	         " -keyout " +
	         d + "ca.key -out " + d + "ca.crt") &&
	    run("openssl req " + ec + " -subj /CN=localhost -keyout " + d +
	        "leaf.key -out " + d + "leaf.csr") &&
	    run("openssl x509 -req -in " + d + "leaf.csr -CA " + d +
	        "ca.crt -CAkey " + d +
	        "ca.key -CAcreateserial -days 2 -extfile " + d + "ext -out " +
	        d + "leaf.crt") &&
	    run("openssl pkey -in " + d +
	        "leaf.key -aes256 -passout pass:secret -out " + d +
	        "leaf.enc.key");
	if (!ok)
		return nullptr;
	f.ca_cert_file = d + "ca.crt";
	f.cert_file = d + "leaf.crt";
	f.key_file = d + "leaf.key";
	f.encrypted_key_file = d + "leaf.enc.key";
	f.ca_cert = file_text(f.ca_cert_file);
	f.cert = file_text(f.cert_file);
	f.key = file_text(f.key_file);
	f.encrypted_key = file_text(f.encrypted_key_file);
	return &f;
}
