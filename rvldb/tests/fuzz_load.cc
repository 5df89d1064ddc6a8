// Fuzz target: a database directory whose column files come from the input.
// The first byte picks the column type; the rest is split between the
// metadata text, the dictionary's string table and the column slab.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "test_support.h"

namespace {

// Turns one fuzz input into a small database in a temporary directory, opens it twice and reads
// from it through the public calls. Refused opens and failed reads are normal outcomes, so errors
// are collected but not checked. write_bytes returns nothing and ignores failures: a missing or
// short file is just one more state for the library to load.
void write_bytes(const std::string &path, const uint8_t *p, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (n > 0 && write(fd, p, n) < 0) {
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rvldb_test::init();
    if (size < 3)
        return 0;
    // Input bytes 8, 69, 1 select entry 2 (bitmap), 5 bytes of metadata and the slab file.
    static const char *kTypes[] = {"dictionary", "uint64", "bitmap", "uuid", "uint8", "date"};
    const char *type = kTypes[data[0] % 6];
    size_t meta_len = data[1] % 64;
    bool slab_page = data[2] & 1;
    data += 3;
    size -= 3;
    if (meta_len > size)
        meta_len = size;
    rvldb_test::TempDir dir;
    std::string db = dir.sub("db"), col = db + "/c";
    mkdir(db.c_str(), 0755);
    mkdir(col.c_str(), 0755);
    // The input's text follows fixed name and type lines, so it can add to or contradict them.
    std::string metadata = std::string("name=c\ntype=") + type + "\n" +
                           std::string(reinterpret_cast<const char *>(data), meta_len);
    write_bytes(col + "/_metadata", reinterpret_cast<const uint8_t *>(metadata.data()),
                metadata.size());
    data += meta_len;
    size -= meta_len;
    if (slab_page) {
        // One chunk whose first page carries the input.
        std::string chunk(4 << 20, '\0');
        memcpy(&chunk[0], data, size < 4096 ? size : 4096);
        write_bytes(col + "/column", reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
    } else {
        write_bytes(col + "/string", data, size);
    }
    rvldb_error e = {};
    rvldb_test::Dbs dbs;
    // The second round, with RVLDB_OPEN_RECOVER, works on the same directory, including whatever
    // the first open changed there.
    for (uint64_t flags : {uint64_t{0}, uint64_t{RVLDB_OPEN_RECOVER}}) {
        rvldb *h = dbs.open(db, flags, &e);
        if (h == nullptr)
            continue;
        rvldb_column *c = rvldb_column_get(h, "c");
        if (c == nullptr)
            continue;
        for (uint64_t row : {0, 1, 1000, 100000}) {
            char *s = nullptr;
            if (rvldb_column_string_value(&s, nullptr, c, {row}, &e))
                free(s);
        }
        const char *v[] = {"x"};
        auto sb = rvldb_test::make_sb();
        rvldb_string_ne(sb.get(), h, "c", v, 1, &e);
    }
    return 0;
}
