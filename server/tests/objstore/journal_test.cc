// Journal handles over the journal library.
#include <gtest/gtest.h>

#include <string>

#include "../temp_dir.h"
#include "objstore/journal.h"

TEST(JournalHandle, WriteReadCheckpointAndLimits)
{
	// The reader is opened before the journal exists and before any write, so its subscriber is in
	// place when the first message arrives.
	rvl_test::TempDir dir;
	std::string path = dir.file("missing_symbol_journal");
	rvl_error_t e = {};
	// A reader of a new journal creates it and its subscriber.
	rvl_journal_t *r = rvl_journal_read_open(path.c_str(), "winsym", &e);
	ASSERT_NE(r, nullptr) << rvl_error_message(&e);
	rvl_journal_t *w = rvl_journal_write_open(path.c_str(), &e);
	ASSERT_NE(w, nullptr) << rvl_error_message(&e);

	// A message of exactly RVL_JOURNAL_MESSAGE_MAX bytes is accepted and one byte more is refused.
	// The refusal is counted in toolong alone, so three writes leave count 2, toolong 1 and errors
	// 0.
	std::string big(RVL_JOURNAL_MESSAGE_MAX, 'x');
	EXPECT_TRUE(rvl_journal_write(w, "a", 1));
	EXPECT_TRUE(rvl_journal_write(w, big.data(), big.size()));
	EXPECT_FALSE(rvl_journal_write(w, big.data(), big.size() + 1));
	EXPECT_EQ(w->kind.writer.count, 2u);
	EXPECT_EQ(w->kind.writer.toolong, 1u);
	EXPECT_EQ(w->kind.writer.errors, 0u);
	ASSERT_TRUE(rvl_journal_flush(w, &e));

	ASSERT_EQ(rvl_journal_read_init(r), 2);
	size_t len = 0;
	const void *m = rvl_journal_read(r, &len, &e);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(std::string(static_cast<const char *>(m), len), "a");
	m = rvl_journal_read(r, &len, &e);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(len, big.size());
	// A null return also marks the normal end of the batch; the message tells it from a failure,
	// and the reader's error count stays 0.
	EXPECT_EQ(rvl_journal_read(r, &len, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "end of iteration");
	EXPECT_EQ(r->kind.reader.errors, 0u);
	ASSERT_TRUE(rvl_journal_checkpoint(r, &e));
	EXPECT_EQ(rvl_journal_read_init(r), 0);

	rvl_journal_close(r);
	// Opening again under the same subscriber name tests the stored position, not one remembered
	// by the closed handle.
	r = rvl_journal_read_open(path.c_str(), "winsym", &e);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(rvl_journal_read_init(r), 0); // the checkpoint held
	rvl_journal_close(r);
	rvl_journal_close(w);
}
