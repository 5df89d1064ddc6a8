#pragma once
// A throw-away certificate authority and a server certificate for
// 127.0.0.1, made with the openssl command in a scratch directory, once per
// test process.

#include <string>

struct tls_fixture {
	std::string dir;
	std::string ca_cert_file; // the authority clients trust
	std::string cert_file, key_file;
	std::string encrypted_key_file; // the same key under "secret"
	std::string cert, key, encrypted_key, ca_cert; // PEM texts
};

// Null when the openssl command fails.
const tls_fixture *tls_fixture_get();
std::string file_text(const std::string &path);
