// Snapshot ingest against rendering: a snapshot of many threads, each with
// frames and variables, is written by the library's writer; then, per
// run, the processor time of
//   read     the whole file read into the trace model (what indexing did
//            before it checked damage by framing: vkif_verify)
//   check    the damage check indexing does now (vkif_check)
//   render   the file read and rendered as gzip-compressed JSON (what the
//            json.gz resource costs, without starting its program)
// each the median of the runs, and check against render as a fraction.
//
//   snapshot_bench [--threads N] [--frames N] [--variables N]
//                  [--compression bzip2|snappy|none] [--runs N] [--smoke]
//
// --smoke: a tiny snapshot and one run, checking that every step reads it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vkif_snapshot.h"
#include "vkif_writer.h"
#include "vostrak/reader.h"
#include "vostrak/render.h"
#include "vostrak/vkif.h"

namespace {

double
cpu_ms()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A process of `threads` threads of `frames` frames, each frame with
// `variables` variables of their own values, and one faulting thread.
void
build(vkif_handle_t *h, vexlund_t *vx, int threads, int frames, int variables)
{
	std::mt19937_64 rng(42);
	vx->time = 1700000000;
	vx->pid = 4242;
	vx->max_variable_depth = 4;
	std::strcpy(vx->path, "/opt/app/bin/server");
	std::strcpy(vx->st.uname.sysname, "Linux");
	uint64_t id = 1;
	uint64_t address = 0x10000;
	for (int t = 0; t < threads; t++) {
		std::string name = "worker-" + std::to_string(t);
		vostrak_thread_t *th = vkif_test::add_thread(
		    vx, id++, 4242 + t, t == 0, name.c_str());
		for (int f = 0; f < frames; f++) {
			std::string fn = "ns::Service" +
			    std::to_string(f % 17) + "::handle_" +
			    std::to_string((t * 31 + f) % 97);
			frame_t *fr =
			    vkif_test::add_frame(th, id++, fn.c_str());
			fr->r_s |= VOSTRAK_RS_SOURCE | VOSTRAK_RS_VARIABLES;
			fr->directory = vkif_test::own("/src/server");
			fr->path = vkif_test::own(
			    "service" + std::to_string(f % 17) + ".cc");
			fr->line = 10 + (unsigned)(rng() % 2000);
			for (int v = 0; v < variables; v++) {
				std::string var = "local_" + std::to_string(v);
				variable_t *x =
				    vkif_test::make_variable(h, var.c_str(),
				        v % 2 ? "long" : "int", address,
				        (int64_t)(rng() % 1000000), 0, nullptr);
				address += 8;
				frame_variable_append(fr, x);
			}
			fr->n_variables = (uint32_t)variables;
		}
	}
	vx->sig = static_cast<signature_t *>(calloc(1, sizeof(signature_t)));
	vx->sig->json =
	    vkif_test::own("{\"frame\":[\"ns::Service0::handle_0\"]}");
	for (int i = 0; i < 32; i++)
		vx->sig->sha256[i] = static_cast<uint8_t>(i + 1);
}

struct Sink {
	gzFile gz;
	size_t bytes;
};

bool
gz_sink(void *closure, const char *data, size_t length)
{
	auto *s = static_cast<Sink *>(closure);
	s->bytes += length;
	return length == 0 ||
	    gzwrite(s->gz, data, (unsigned)length) == (int)length;
}

bool
render(const std::string &file, size_t *bytes)
{
	vkif_handle_t *h = vkif_handle_create(nullptr, false, true, -1);
	if (h == nullptr)
		return false;
	h->map.data = reinterpret_cast<const uint8_t *>(file.data());
	h->map.last = h->map.data;
	h->map.size = file.size();
	vexlund_t vx = {};
	Sink sink = {gzdopen(open("/dev/null", O_WRONLY), "wb"), 0};
	bool ok = sink.gz != nullptr && vkif_deserialize(h, &vx) &&
	    vkif_render_json(&vx, gz_sink, &sink);
	if (sink.gz != nullptr)
		gzclose(sink.gz);
	*bytes = sink.bytes;
	vexlund_deinit(&vx);
	h->map.data = nullptr;
	vkif_handle_destroy(h);
	return ok;
}

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int
main(int argc, char **argv)
{
	int threads = 64, frames = 24, variables = 24, runs = 9;
	vkif_compression_t compression = VKIF_COMPRESSION_BZIP2;
	bool smoke = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				fprintf(
				    stderr, "%s needs a value\n", a.c_str());
				exit(2);
			}
			return argv[++i];
		};
		if (a == "--threads")
			threads = std::stoi(value());
		else if (a == "--frames")
			frames = std::stoi(value());
		else if (a == "--variables")
			variables = std::stoi(value());
		else if (a == "--runs")
			runs = std::stoi(value());
		else if (a == "--compression") {
			std::string c = value();
			compression = c == "snappy" ? VKIF_COMPRESSION_SNAPPY
			    : c == "none"           ? VKIF_COMPRESSION_NONE
			                            : VKIF_COMPRESSION_BZIP2;
		} else if (a == "--smoke") {
			smoke = true;
		} else {
			fprintf(stderr,
			    "usage: snapshot_bench [--threads N] [--frames N] "
			    "[--variables N] [--compression bzip2|snappy|none] "
			    "[--runs N] [--smoke]\n");
			return 2;
		}
	}
	if (smoke) {
		threads = 4;
		frames = 3;
		variables = 2;
		runs = 1;
	}
	vkif_config_t conf = {};
	conf.max_variable_depth = 8;
	conf.max_string_length = 128;
	conf.log_level = 4;
	conf.compression = compression;
	static const vkif_malloc_t hooks = {strdup, malloc, realloc, free};
	if (!vkif_init(&conf, &hooks)) {
		fprintf(stderr, "cannot start the library\n");
		return 1;
	}
	const std::string file =
	    vkif_test::serialized([&](vkif_handle_t *h, vexlund_t *vx) {
		    build(h, vx, threads, frames, variables);
	    });
	if (file.empty()) {
		fprintf(stderr, "the snapshot was not written\n");
		return 1;
	}
	std::vector<double> read, check, rendered;
	size_t rendering = 0;
	for (int r = 0; r < runs; r++) {
		const char *failed = nullptr;
		double t0 = cpu_ms();
		bool read_ok = vkif_verify(file.data(), file.size(), &failed);
		double t1 = cpu_ms();
		bool check_ok = vkif_check(file.data(), file.size(), &failed);
		double t2 = cpu_ms();
		rendering = 0;
		bool render_ok = render(file, &rendering);
		double t3 = cpu_ms();
		if (!read_ok || !check_ok || !render_ok) {
			fprintf(stderr, "the snapshot does not read: %s\n",
			    failed != nullptr ? failed : "rendering");
			return 1;
		}
		read.push_back(t1 - t0);
		check.push_back(t2 - t1);
		rendered.push_back(t3 - t2);
	}
	printf("snapshot: %d threads, %d frames, %d variables a frame, %s, "
	       "%zu bytes (rendering %zu bytes)\n",
	    threads, frames, variables,
	    compression == VKIF_COMPRESSION_BZIP2        ? "bzip2"
	        : compression == VKIF_COMPRESSION_SNAPPY ? "snappy"
	                                                 : "none",
	    file.size(), rendering);
	printf("processor ms, median of %d: read %.2f  check %.2f  render %.2f"
	       "  (check/render %.3f, read/render %.3f)\n",
	    runs, median(read), median(check), median(rendered),
	    median(check) / median(rendered), median(read) / median(rendered));
	return 0;
}
