// A live multi-threaded fixture captured through the debugging library,
// written and read back: the threads, their call stacks as gdb shows them,
// source lines, registers and parameter values survive the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "live_process.h"
#include "vkif_capture.h"
#include "vostrak/render.h"
#include "vkif_snapshot.h"
#include "vkif_writer.h"
#include "vostrak/reader.h"
#include "vostrak/writer.h"

namespace {

const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main"};

std::vector<std::string>
fixture_frames(const std::vector<std::string> &names)
{
	std::vector<std::string> out;
	for (const std::string &n : names)
		if (kFixtureFunctions.count(n))
			out.push_back(n);
	return out;
}

std::string
compression_name(vkif_compression_t c)
{
	const char *const names[] = {"None", "Bzip2", "Snappy"};
	return names[c];
}

class VkifCapture : public testing::TestWithParam<vkif_compression_t> {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
		std::string why = vxtest::PtraceUnavailable();
		if (!why.empty())
			GTEST_SKIP() << why;
	}
};

TEST_P(VkifCapture, ALiveProcessReadsBackAsGdbSeesIt)
{
	ASSERT_TRUE(vkif_test::init());
	vkif_config_t conf = *vkif_config_get();
	conf.compression = GetParam();
	ASSERT_TRUE(vkif_init(&conf, vkif_mem()));
	vxtest::LiveProcess fixture(vxtest::LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	auto gdb = vxtest::GdbThreads(fixture.pid());
	ASSERT_EQ(gdb.size(), 3u);

	char path[] = "/tmp/vkif_capture_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	vkif_handle_t *h =
	    vkif_handle_create(nullptr, false, false, fd); // closes fd
	ASSERT_NE(h, nullptr);
	vexlund_t vx = {};
	std::string error;
	ASSERT_TRUE(vkif_test::capture_process(
	    h, &vx, fixture.pid(), fixture.pid(), 4, &error))
	    << error;
	ASSERT_TRUE(vkif_serialize(h, &vx, 0));
	vexlund_deinit(&vx);
	vkif_handle_destroy(h);

	vkif_handle_t *r = vkif_handle_create(path, true, true, -1);
	ASSERT_NE(r, nullptr);
	vexlund_t read = {};
	ASSERT_TRUE(vkif_deserialize(r, &read));
	EXPECT_EQ(read.pid, fixture.pid());
	EXPECT_EQ(std::string(read.path), vxtest::LiveFixture("-O0"));
	ASSERT_EQ(read.thread.n_fault, 1u);
	ASSERT_EQ(read.thread.n_other, 2u);
	EXPECT_EQ(read.thread.fault->tid, fixture.pid());

	std::vector<std::string> source;
	{
		std::ifstream in(
		    std::string(ROVAR_TEST_SOURCES) + "/live_fixture.c");
		for (std::string line; std::getline(in, line);)
			source.push_back(line);
	}
	ASSERT_FALSE(source.empty());
	std::map<pid_t, vostrak_thread_t *> threads;
	for (vostrak_thread_t *l : {read.thread.fault, read.thread.other})
		for (vostrak_thread_t *t = l; t != nullptr; t = t->linkage)
			threads[t->tid] = t;
	std::set<int64_t> worker_arguments;
	for (auto &[tid, g] : gdb) {
		SCOPED_TRACE(tid);
		ASSERT_TRUE(threads.count(tid));
		vostrak_thread_t *t = threads[tid];
		std::vector<std::string> ours;
		const char *inner = nullptr;
		for (frame_t *f = t->vexlund; f != nullptr;
		     inner = f->symbol, f = f->linkage) {
			ours.push_back(f->symbol ? f->symbol : "??");
			// A caller's line is the line of its call.
			if (inner != nullptr &&
			    kFixtureFunctions.count(inner) && f->line > 0 &&
			    f->line <= source.size()) {
				EXPECT_NE(source[f->line - 1].find(
				              std::string(inner) + "("),
				    std::string::npos)
				    << f->symbol << ":" << f->line;
			}
			if (f->registers.ip != 0) {
				EXPECT_TRUE(
				    f->registers.gps[VOSTRAK_REGISTER_RIP].set);
			}
			if (f->symbol == nullptr ||
			    !kFixtureFunctions.count(f->symbol))
				continue;
			// Fixture frames carry their object, source and line.
			EXPECT_TRUE(f->r_s & VOSTRAK_RS_SOURCE) << f->symbol;
			if (f->path != nullptr) {
				EXPECT_NE(
				    std::string(f->path).find("live_fixture.c"),
				    std::string::npos);
			}
			EXPECT_GT(f->line, 0u) << f->symbol;
			if (std::string(f->symbol) == "worker_inner" ||
			    std::string(f->symbol) == "main_inner") {
				ASSERT_NE(f->variables, nullptr) << f->symbol;
				EXPECT_STREQ(f->variables->name, "n");
				EXPECT_STREQ(f->variables->node->type, "int");
				if (std::string(f->symbol) == "main_inner") {
					EXPECT_EQ(
					    f->variables->node->value.value.ll,
					    2);
				} else {
					worker_arguments.insert(
					    f->variables->node->value.value.ll);
				}
			}
		}
		EXPECT_EQ(fixture_frames(ours), fixture_frames(g.functions))
		    << testing::PrintToString(ours) << " gdb "
		    << testing::PrintToString(g.functions);
		EXPECT_FALSE(fixture_frames(ours).empty());
		// The innermost frame of the faulting thread is marked.
		if (t->fault) {
			EXPECT_TRUE(t->vexlund->flags & VOSTRAK_FRAME_FAULT);
		}
	}
	EXPECT_EQ(worker_arguments, (std::set<int64_t>{100, 101}));
	vexlund_deinit(&read);
	vkif_handle_destroy(r);
	unlink(path);
}

INSTANTIATE_TEST_SUITE_P(Compression, VkifCapture,
    testing::Values(
        VKIF_COMPRESSION_NONE, VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY),
    [](const auto &info) { return compression_name(info.param); });

} // namespace

namespace {

// A program built in DWARF 5 (gcc 12's default) gives its symbols but no
// variables or lines; the capture says so once per object (its units and
// line programs together, not once per unit or program), advises DWARF 4
// only for objects that carry their own debugging information (not for
// a system library whose DWARF comes from the distribution's debug
// file), and leaves on each frame whose variables it could not read a
// note saying why, which the rendering shows.
TEST(VkifCaptureLog, ADwarf5ObjectIsReportedOncePerObject)
{
	vxtest::InitLibrary();
	if (std::string why = vxtest::PtraceUnavailable(); !why.empty())
		GTEST_SKIP() << why;
	const std::string &program = vxtest::ValuesFixture("-gdwarf-5");
	vxtest::LiveProcess fixture(program, "ready");
	ASSERT_TRUE(fixture.ready());
	ASSERT_TRUE(vkif_test::init());
	vxtest::LogCapture captured;
	std::string error;
	const std::string file = vkif_test::serialized([&](vkif_handle_t *h,
	                                                   vexlund_t *vx) {
		ASSERT_TRUE(vkif_test::capture_process(
		    h, vx, fixture.pid(), fixture.pid(), 4, &error))
		    << error;
	});
	EXPECT_FALSE(file.empty());
	const std::string &text = captured.text();
	// "CU found with unsupported DWARF version: 5 ..." for the units or
	// "Unsupported version: 5 ..." for the line programs: one line per
	// object, the program's with the advice.
	std::map<std::string, size_t> per_object;
	for (const std::string &line : vxtest::Lines(text)) {
		std::smatch m;
		if (!std::regex_search(line, m,
		        std::regex(R"(ersion: 5 \((?:unit|line program) at \S+ in ([^)\s]+))")))
			continue;
		per_object[m[1]]++;
		const bool own = m[1] == program;
		EXPECT_EQ(line.find("build with -gdwarf-4") != std::string::npos,
		    own || line.find("debug file") == std::string::npos)
		    << line;
	}
	EXPECT_EQ(per_object[program], 1u) << text.substr(0, 4000);
	for (const auto &[object, n] : per_object)
		EXPECT_EQ(n, 1u) << object;
	// The frames of the program say why they have no variables.
	vxtest::TempDir dir;
	dir.Write("snapshot.vxt", file);
	vkif_handle_t *r =
	    vkif_handle_create(dir.File("snapshot.vxt").c_str(), true, true, -1);
	ASSERT_NE(r, nullptr);
	vexlund_t read = {};
	ASSERT_TRUE(vkif_deserialize(r, &read));
	std::string rendered;
	EXPECT_TRUE(vkif_render_text(
	    &read,
	    [](void *closure, const char *data, size_t n) {
		    static_cast<std::string *>(closure)->append(data, n);
		    return true;
	    },
	    &rendered));
	vexlund_deinit(&read);
	vkif_handle_destroy(r);
	EXPECT_NE(rendered.find("note: variables not read: DWARF version 5 of " +
	              program + " is not read"),
	    std::string::npos)
	    << rendered.substr(0, 4000);
}

} // namespace
