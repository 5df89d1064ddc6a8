/*
 * Finds, checks, loads and writes asset files, each tied to one object file by its header, and
 * answers global-variable queries from the caches they hold. A key yields candidate paths; each
 * candidate is mapped and compared with its object, then its sections are walked and handed to the
 * type cache or the global-variable cache. Those caches point into the mapped bytes, so closing an
 * asset ends the caches before the mappings. Queries walk the loaded caches and, on request, build
 * a new one from DWARF for pending load requests, which needs the process to be set first.
 */
#include "asset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "dwarf/gv_cache.h"
#include "image.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "so.h"

namespace {

// Counts the terminating NUL, so the longest path accepted has 4095 characters. It is also the
// width of the header's path field, so changing it changes the file layout.
constexpr size_t kPathMax = 4096;
constexpr uint32_t kVersion = 1;
constexpr const char kMagic[4] = {'V', 'X', 'A', 'F'};

// Header field offsets.
enum : size_t {
	// The 64-bit fields at 12 and 20 are not 8-byte aligned, so they go through the vx_image
	// helpers and not through a struct laid over the bytes. The identifier has the 23 bytes from
	// 28 to 50 before its length byte at 51. The path field ends at 60 + 4096 = 4156, which
	// VX_ASSET_HEADER_SIZE has to cover.
	kMagicAt = 0,
	kVersionAt = 8,
	kModifiedAt = 12,
	kFileSizeAt = 20,
	kBuildAt = 28,
	kBuildLengthAt = 51,
	kEndianAt = 52,
	kPathAt = 60,
};

// The library's record; its files and caches are released at exit.
bool g_asset_ready;
// The destructor runs at exit even if the library was never set up; the flag keeps it from closing
// an asset that vx_asset_init has not filled.
struct monolithic {
	vx_asset asset;
	~monolithic()
	{
		if (g_asset_ready)
			vx_asset_close(&asset);
	}
} g_monolithic;
vx_asset &g_asset = g_monolithic.asset;

// Candidate paths of a key, in order; directories are confirmed (and for
// read-write keys created) only when reached.
class path_iterator {
public:
	// Only the pointer is kept, so the key has to outlive the iterator and stay unchanged while it
	// is in use.
	explicit path_iterator(const vx_asset_key *key) : key_(key) {}

	// A state machine over three nested positions: directory outermost, then name form, then
	// suffix. For manual directory /d, object /bin/ls and suffix x it gives /d/<build id>.x,
	// /d//bin/ls.x and /d/ls.x before moving to the next directory. Without any suffix only the
	// manual path comes out.
	bool
	next(std::string *out)
	{
		for (;;) {
			// The manual path is a complete file name: it gets no directory or suffix and comes
			// first. The position moves on before the return, so it is given once.
			if (dir_ == 0) {
				dir_ = 1;
				if (!key_->manual_path.empty()) {
					*out = key_->manual_path;
					return true;
				}
				continue;
			}
			// The remaining names derive from the object, so a key without one ends here, after at
			// most one candidate.
			if (dir_ > 3 || key_->bf == nullptr)
				return false;
			// Built once per directory; the flag is dropped by advance_dir. A directory that is
			// unset, or cannot be opened or created, is skipped with its names.
			if (!prefix_ready_) {
				if (!make_prefix()) {
					advance_dir();
					continue;
				}
				prefix_ready_ = true;
			}
			if (name_ > 2) {
				advance_dir();
				continue;
			}
			if (suffix_ >= key_->suffixes.size()) {
				suffix_ = 0;
				name_++;
				continue;
			}
			// The suffix position advances before the checks below, so a candidate that is passed
			// over is not tried again.
			const std::string &suffix = key_->suffixes[suffix_++];
			std::string name = file_name();
			// An empty name would leave a file called only by its suffix, so this form is passed
			// over.
			if (name.empty())
				continue;
			std::string candidate = prefix_ + name + "." + suffix;
			if (candidate.size() >= kPathMax) {
				vx_log_warning(
				    "Asset path exceeded maximum length.\n");
				continue;
			}
			*out = std::move(candidate);
			return true;
		}
	}

private:
	void
	advance_dir()
	{
		// Name and suffix restart together with the directory; otherwise the next directory would
		// begin past its first candidates.
		dir_++;
		name_ = 0;
		suffix_ = 0;
		prefix_ready_ = false;
	}

	std::string
	file_name() const
	{
		const vx_bf *bf = key_->bf;
		if (name_ == 0) {
			// Two hexadecimal digits for each identifier byte and one byte for the terminator.
			char hex[2 * sizeof bf->build.id + 1];
			vx_bf_build_id_print(hex, &bf->build);
			return hex;
		}
		// The full path is appended to the prefix as it is, so this form lies in a directory tree
		// below the prefix. Only the prefix itself is ever created, so the deeper directories have
		// to exist already.
		if (name_ == 1)
			return bf->path;
		const char *slash = strrchr(bf->path, '/');
		return slash != nullptr ? slash + 1 : bf->path;
	}

	bool
	make_prefix()
	{
		if (dir_ == 1) {
			if (key_->manual_dir.empty())
				return false;
			prefix_ = key_->manual_dir + "/";
		} else if (dir_ == 2) {
			prefix_ = "/var/vexlund/asset/";
		} else {
			// The directory beside the object: /opt/a/b gives /opt/a/.vx/, and a path without a
			// slash gives ./.vx/.
			std::string path = key_->bf->path;
			size_t slash = path.rfind('/');
			prefix_ = (slash == std::string::npos
			                  ? std::string(".")
			                  : path.substr(0, slash)) +
			    "/.vx/";
		}
		if (prefix_.size() >= kPathMax) {
			vx_log_warning("Asset path exceeded maximum length.\n");
			return false;
		}
		vx_log_debug("Confirming directory %s\n", prefix_.c_str());
		DIR *d = opendir(prefix_.c_str());
		if (d != nullptr) {
			closedir(d);
			return true;
		}
		// A read-only search leaves the file system as it found it: a missing directory just ends
		// this step.
		if (key_->mode == VX_ASSET_MODE_READ_ONLY)
			return false;
		// mkdir makes the last component only, so the parent has to exist. EEXIST is accepted
		// because another process may have made the directory since opendir failed.
		if (mkdir(prefix_.c_str(), 0770) != 0 && errno != EEXIST) {
			vx_log_error("Failed to create directory %s for asset "
			             "file: %s\n",
			    prefix_.c_str(), vx_strerror(errno));
			return false;
		}
		return true;
	}

	const vx_asset_key *key_;
	unsigned dir_ = 0;  // 0 manual path, 1 manual dir, 2 global, 3 local
	unsigned name_ = 0; // 0 build id, 1 full path, 2 base name
	size_t suffix_ = 0;
	bool prefix_ready_ = false;
	std::string prefix_;
};

void
close_fd(int fd)
{
	while (close(fd) != 0 && errno == EINTR) {
	}
}

// Binds the file to the object by path, identifier, modification time and size, the fields
// header_matches compares. The caller provides a mapping of at least VX_ASSET_HEADER_SIZE bytes.
void
header_populate(uint8_t *h, const vx_bf *bf)
{
	memcpy(h + kMagicAt, kMagic, sizeof kMagic);
	vx_image_put32(h + kVersionAt, kVersion);
	vx_image_put64(h + kModifiedAt, vx_image_mtime(bf->st));
	vx_image_put64(h + kFileSizeAt, uint64_t(bf->st.st_size));
	memcpy(h + kBuildAt, bf->build.id, sizeof bf->build.id);
	h[kBuildLengthAt] = bf->build.length;
	h[kEndianAt] = 1; // little-endian host
	// At most 4095 bytes are copied and the rest of the field is zeroed, so the stored path always
	// ends inside its field, which the readers insist on. Zeroing also removes the tail of a
	// longer path when a header is rewritten.
	size_t n = strnlen(bf->path, kPathMax - 1);
	memcpy(h + kPathAt, bf->path, n);
	memset(h + kPathAt + n, 0, kPathMax - n);
}

// Whether the header describes bf. The header's path is used only when it
// ends inside its field, and a build identifier length past its field
// never matches.
bool
header_matches(const uint8_t *h, const vx_bf *bf, const char *file)
{
	// The terminator is looked for inside the field before strcmp runs; without that test strcmp
	// could read on past the header.
	const char *path = reinterpret_cast<const char *>(h + kPathAt);
	if (memchr(path, '\0', kPathMax) == nullptr ||
	    strcmp(path, bf->path) != 0) {
		vx_log_error("Asset file %s has mismatched binary path %s\n",
		    file, bf->path);
		return false;
	}
	vx_bf_build_id id;
	memcpy(id.id, h + kBuildAt, sizeof id.id);
	id.length = h[kBuildLengthAt];
	// An identifier on either side settles the matter by itself: a copied or touched object with
	// the same identifier still matches, and time and size are not consulted.
	if (id.length != 0 || bf->build.length != 0)
		return vx_bf_build_id_equal(&id, &bf->build);
	// Neither side has an identifier, so both the modification time and the size must agree.
	return vx_image_u64(h + kModifiedAt) == vx_image_mtime(bf->st) &&
	    vx_image_u64(h + kFileSizeAt) == uint64_t(bf->st.st_size);
}

// A mismatch is a valid asset file of a changed object, which a read-write open may clear and
// reuse. Broken covers files that are no asset or whose object cannot be found; those are refused
// and never overwritten.
enum class verdict { match, mismatch, broken };

// Reads the header without a length check, so file_open lets only files of at least
// VX_ASSET_HEADER_SIZE bytes get here.
verdict
verify(const vx_asset_file *file, vx_bf *object)
{
	const uint8_t *h = file->mmap;
	if (memcmp(h + kMagicAt, kMagic, sizeof kMagic) != 0) {
		vx_log_warning(
		    "Asset file %s has incorrect magic number.\n", file->path);
		return verdict::broken;
	}
	vx_bf *bf = object;
	// Without an object from the key, the one named in the header is opened for the comparison
	// alone and closed again below; the caller's object is never closed here.
	if (bf == nullptr) {
		const char *path = reinterpret_cast<const char *>(h + kPathAt);
		if (memchr(path, '\0', kPathMax) == nullptr) {
			vx_log_error("Object path for asset file %s exceeded "
			             "maximum length.\n",
			    file->path);
			return verdict::broken;
		}
		bf = vx_bf_open(path, 0, S_IFREG);
		if (bf == nullptr) {
			vx_log_error(
			    "Failed to load object file %s for asset file %s\n",
			    path, file->path);
			return verdict::broken;
		}
	}
	bool ok = header_matches(h, bf, file->path);
	if (bf != object)
		vx_bf_close(bf);
	return ok ? verdict::match : verdict::mismatch;
}

// Releases the current mapping and those retired by earlier writes. The fields are reset, so a
// second call does nothing, which file_open depends on when a remap fails after the file was
// cleared.
void
unmap(vx_asset_file *file)
{
	// The mapped length is used, not the file length: after a section is removed the file is
	// shorter than its mapping.
	if (file->mmap != nullptr && munmap(file->mmap, file->map_length) != 0)
		vx_log_warning("Failed to unmap asset file %s: %s\n",
		    file->path, vx_strerror(errno));
	for (auto &[p, n] : file->retired)
		if (munmap(p, n) != 0)
			vx_log_warning("Failed to unmap asset file %s: %s\n",
			    file->path, vx_strerror(errno));
	file->retired.clear();
	file->mmap = nullptr;
	file->length = 0;
	file->map_length = 0;
}

// Opens, maps and checks one candidate; false refuses it.
bool
file_open(vx_asset_file *file, const char *path, const vx_asset_key *key)
{
	bool rw = file->mode == VX_ASSET_MODE_READ_WRITE;
	// A read-write open creates the file, readable by its owner only. O_NONBLOCK keeps a read-only
	// open of a FIFO from waiting for a writer; the regular-file test below then refuses it.
	int fd = open(path,
	    rw ? O_RDWR | O_CREAT | O_CLOEXEC
	       : O_RDONLY | O_CLOEXEC | O_NONBLOCK,
	    0600);
	if (fd < 0) {
		vx_log_debug("failed to access asset path %s: %s\n", path,
		    vx_strerror(errno));
		return false;
	}
	snprintf(file->path, sizeof file->path, "%s", path);
	file->fd = fd;
	struct stat st;
	bool fresh = false;
	bool ok = false;
	if (fstat(fd, &st) != 0) {
		vx_log_warning("Failed to stat asset file %s: %s\n", path,
		    vx_strerror(errno));
	} else if (!S_ISREG(st.st_mode)) {
		vx_log_warning("Asset file %s is not a regular file.\n", path);
	} else if (st.st_size == 0 && !rw) {
		vx_log_warning("Asset file %s is empty.\n", path);
	} else if (st.st_size > 0 &&
	    size_t(st.st_size) < VX_ASSET_HEADER_SIZE) {
		vx_log_error("Asset file %s has incomplete header.\n", path);
	} else {
		size_t length = size_t(st.st_size);
		// Only a read-write open gets here with an empty file. Extending it gives zero bytes, so
		// whatever the header does not set reads as 0.
		if (length == 0) {
			if (ftruncate(fd, VX_ASSET_HEADER_SIZE) != 0) {
				vx_log_error("Failed to initialize header for "
				             "asset file %s: %s\n",
				    path, vx_strerror(errno));
				goto refused;
			}
			length = VX_ASSET_HEADER_SIZE;
			fresh = true;
		}
		// Shared, so what is stored through the mapping reaches the file itself.
		void *m = mmap(nullptr, length,
		    rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
		if (m == MAP_FAILED) {
			vx_log_error("Failed to map asset file %s: %s\n", path,
			    vx_strerror(errno));
			goto refused;
		}
		file->mmap = static_cast<uint8_t *>(m);
		file->length = file->map_length = length;
		// A fresh file implies read-write mode, for which vx_asset_load has already insisted on an
		// object, so the key's object is not null here.
		if (fresh) {
			header_populate(file->mmap, key->bf);
			ok = true;
		} else {
			verdict v = verify(file, key->bf);
			if (v == verdict::match) {
				ok = true;
			} else if (v == verdict::mismatch && rw) {
				vx_log_debug("Object file %s has been "
				             "modified.  Clearing asset file\n",
				    key->bf->path);
				// The sections described the old object, so the file is cut back to its header. It
				// was at least that long, so this never extends it.
				if (ftruncate(fd, VX_ASSET_HEADER_SIZE) != 0) {
					vx_log_warning(
					    "Failed to clear asset file %s\n",
					    path);
				} else {
					// The old mapping may reach past the new end: map the header
					// alone again.
					unmap(file);
					m = mmap(nullptr, VX_ASSET_HEADER_SIZE,
					    PROT_READ | PROT_WRITE, MAP_SHARED,
					    fd, 0);
					if (m == MAP_FAILED) {
						vx_log_error(
						    "Failed to map asset file "
						    "%s: %s\n",
						    path, vx_strerror(errno));
					} else {
						file->mmap =
						    static_cast<uint8_t *>(m);
						file->length =
						    file->map_length =
						        VX_ASSET_HEADER_SIZE;
						header_populate(
						    file->mmap, key->bf);
						ok = true;
					}
				}
			} else if (v == verdict::mismatch) {
				vx_log_warning(
				    "Object file %s has been modified. Its "
				    "asset file %s must be regenerated.\n",
				    key->bf != nullptr
				        ? key->bf->path
				        : reinterpret_cast<const char *>(
				              file->mmap + kPathAt),
				    path);
			}
			if (!ok)
				vx_log_error(
				    "Failed to load asset file %s\n", path);
		}
	}
// Successful opens pass through here too and leave at once. The rest undoes a refused one; setting
// the descriptor to -1 marks it as closed for code that tests it later.
refused:
	if (ok)
		return true;
	vx_log_error("Failed to initialize asset file %s\n", path);
	close_fd(fd);
	file->fd = -1;
	unmap(file);
	return false;
}

// The cache works on the section's bytes in place, so the file has to stay mapped for as long as
// the cache lives.
bool
load_gvc(vx_asset *asset, const vx_asset_section_data *s)
{
	if (s->version != 1) {
		vx_log_warning(
		    "Invalid global variable cache version %u\n", s->version);
		return false;
	}
	vx_gvc *cache = new (std::nothrow) vx_gvc();
	if (cache == nullptr) {
		vx_log_warning("Failed to create global variable cache.\n");
		return false;
	}
	if (!vx_gvc_init(cache, asset, s->data, s->length)) {
		vx_log_warning("Failed to initialize global variable cache.\n");
		delete cache;
		return false;
	}
	// From here the asset owns the cache and vx_asset_close deletes it.
	asset->globals.caches.push_back(cache);
	for (const char *object : vx_gvc_object_list(cache)) {
		vx_log_debug(
		    "Object %s contained in cache %p\n", object, (void *)cache);
		bool known = false;
		for (const vx_asset_gv_record &r : asset->globals.loaded)
			known = known || r.object == object;
		// The first cache to name an object keeps it: loaded_cache goes by this list, while a
		// query without an object still walks the later cache as well.
		if (known) {
			vx_log_debug("Object %s already processed.\n", object);
			continue;
		}
		asset->globals.loaded.push_back({object, {}, cache});
	}
	return true;
}

bool
load_section(
    vx_asset *asset, vx_asset_file *file, const vx_asset_section_data *s)
{
	// One section of a type per asset. A further one is logged and skipped, and true lets the walk
	// go on, so among several files the first candidate with that type wins.
	if (asset->loaded & s->code) {
		vx_log_error("Multiple asset sections with same code %lu\n",
		    (unsigned long)s->code);
		return true;
	}
	if (s->code == VX_ASSET_SECTION_TYPE_CACHE) {
		if (s->version != 1) {
			vx_log_warning(
			    "Invalid type cache version %u\n", s->version);
			return false;
		}
		if (!vx_tc_init(
		        &asset->type_cache, asset, s->data, s->length)) {
			vx_log_warning("Failed to initialize type cache.\n");
			return false;
		}
	} else if (s->code == VX_ASSET_SECTION_GV_CACHE) {
		if (!load_gvc(asset, s)) {
			vx_log_warning(
			    "Failed to load global variable cache.\n");
			return false;
		}
	} else {
		vx_log_warning(
		    "Invalid asset section %lu\n", (unsigned long)s->code);
		return false;
	}
	// Two masks with different uses: the asset's says which caches exist and bars a second one,
	// the file's marks which of its sections may not be removed.
	asset->loaded |= s->code;
	file->loaded |= s->code;
	return true;
}

} // namespace

// Fills an asset for first use and releases nothing, so one already in use has to go through
// vx_asset_close before it.
bool
vx_asset_init(vx_asset *asset)
{
	asset->process = nullptr;
	asset->loaded = 0;
	asset->files.clear();
	asset->files.reserve(16);
	asset->globals.loaded.clear();
	asset->globals.pending.clear();
	asset->globals.caches.clear();
	memset(static_cast<void *>(&asset->type_cache), 0,
	    sizeof asset->type_cache);
	return true;
}

// Has to run before queries that load at runtime, since gv_load finds nothing while the process is
// null. On a change of process the caches stay and only the objects they opened are released.
void
vx_asset_process(vx_asset *asset, vx_process *process)
{
	// Objects a cache opened for one process are not another's.
	if (process != asset->process)
		for (vx_gvc *cache : asset->globals.caches)
			vx_gvc_objects_release(cache);
	asset->process = process;
}

// The order matters: caches first, then the images built in memory, then the file mappings,
// because the caches point into both kinds of bytes.
void
vx_asset_close(vx_asset *asset)
{
	if (asset->loaded & VX_ASSET_SECTION_TYPE_CACHE)
		vx_tc_close(&asset->type_cache);
	for (vx_gvc *cache : asset->globals.caches) {
		vx_gvc_close(cache);
		delete cache;
	}
	asset->globals.caches.clear();
	for (uint8_t *image : asset->globals.images)
		delete[] image;
	asset->globals.images.clear();
	asset->globals.loaded.clear();
	asset->globals.pending.clear();
	for (vx_asset_file *file : asset->files) {
		vx_asset_file_close(file);
		// vx_asset_file_close drops the mappings only, so the descriptor is closed separately,
		// before the record is deleted.
		if (file->fd >= 0)
			close_fd(file->fd);
		delete file;
	}
	asset->files.clear();
	asset->loaded = 0;
}

vx_asset *
vx_asset_monolithic_instance(void)
{
	return &g_asset;
}

// Null for a null asset and for one without a loaded type cache, so callers need a single test.
vx_tc *
vx_asset_type_cache(vx_asset *asset)
{
	return asset != nullptr && (asset->loaded & VX_ASSET_SECTION_TYPE_CACHE)
	    ? &asset->type_cache
	    : nullptr;
}

// Can be called again: an earlier setup is closed first. A false result still leaves the asset
// ready, with the requests registered so far.
bool
vx_asset_monolithic_init(const vx_config *config)
{
	if (g_asset_ready)
		vx_asset_close(&g_asset);
	if (!vx_asset_init(&g_asset))
		return false;
	// Set before anything is loaded, so the exit destructor also releases what a failed setup
	// leaves behind.
	g_asset_ready = true;
	for (uint32_t i = 0; i < config->map.n_load; i++) {
		if (!vx_asset_gv_register(&g_asset, &config->map.load[i])) {
			vx_log_warning("Failed to create pending load list.\n");
			return false;
		}
	}
	if (config->asset_path == nullptr || config->asset_path[0] == '\0')
		return true;
	vx_asset_key key;
	if (!vx_asset_key_init(&key)) {
		vx_log_warning("Failed to initialize asset search key.\n");
		return false;
	}
	bool ok = false;
	// The key carries neither object nor suffix, so the search has this one candidate, opened
	// read-only and checked against the object its own header names.
	if (!vx_asset_key_manual_path_set(&key, config->asset_path))
		vx_log_warning("Failed to set asset search path.\n");
	else if (!(ok = vx_asset_load(&g_asset, 0, &key)))
		vx_log_warning(
		    "Could not load asset from path %s\n", config->asset_path);
	vx_asset_key_destroy(&key);
	return ok;
}

// Queues a request without opening anything; gv_load serves it when a runtime query first needs
// it. The strings are copied, so the configuration need not outlive the call.
bool
vx_asset_gv_register(vx_asset *asset, const vx_config_load *load)
{
	vx_log_debug("load specifier %s (%u CUs)\n",
	    load->object_name ? load->object_name : "", load->n_cu);
	vx_asset_gv_record r;
	r.object = load->object_name != nullptr ? load->object_name : "";
	// Null names are dropped. A request whose names are all null ends up like one that lists no
	// units.
	for (uint32_t i = 0; i < load->n_cu; i++)
		if (load->cu_names != nullptr && load->cu_names[i] != nullptr)
			r.cus.emplace_back(load->cu_names[i]);
	r.cache = nullptr;
	// Added in front, so the request registered last is looked at first.
	asset->globals.pending.push_front(std::move(r));
	return true;
}

// Keys.

bool
vx_asset_key_init(vx_asset_key *key)
{
	// The defaults are read-only mode and no object; switching to read-write also requires
	// vx_asset_key_bf_set before vx_asset_load.
	key->bf = nullptr;
	key->suffixes.clear();
	key->suffixes.reserve(16);
	key->manual_dir.clear();
	key->manual_path.clear();
	key->mode = VX_ASSET_MODE_READ_ONLY;
	return true;
}

void
vx_asset_key_destroy(vx_asset_key *key)
{
	key->suffixes.clear();
}

bool
vx_asset_key_suffix_add(vx_asset_key *key, const char *suffix)
{
	key->suffixes.emplace_back(suffix);
	return true;
}

// A path of 4096 characters or more is refused and leaves the field as it was; the path must not
// be null.
static bool
set_path(std::string *field, const char *path)
{
	if (strlen(path) >= kPathMax)
		return false;
	*field = path;
	return true;
}

bool
vx_asset_key_manual_dir_set(vx_asset_key *key, const char *path)
{
	return set_path(&key->manual_dir, path);
}
bool
vx_asset_key_manual_path_set(vx_asset_key *key, const char *path)
{
	return set_path(&key->manual_path, path);
}
// The key borrows the object, which has to stay open for as long as the key is used.
void
vx_asset_key_bf_set(vx_asset_key *key, vx_bf *bf)
{
	key->bf = bf;
}
void
vx_asset_key_mode_set(vx_asset_key *key, vx_asset_file_mode mode)
{
	key->mode = mode;
}

// Loading.

bool
vx_asset_load(vx_asset *asset, uint64_t codes, vx_asset_key *key)
{
	// A new file's header is filled from the object, so without one there would be nothing to
	// write into it.
	if (key->mode == VX_ASSET_MODE_READ_WRITE && key->bf == nullptr) {
		vx_log_warning("Object file must be supplied when creating new "
		               "asset file.\n");
		return false;
	}
	path_iterator it(key);
	std::string candidate;
	// A candidate that does not open is not an error, and the search goes on. Read-only mode loads
	// each candidate that opens; read-write mode stops at the first.
	while (it.next(&candidate)) {
		if (candidate[0] == '~') {
			const char *home = getenv("HOME");
			if (home == nullptr) {
				vx_log_warning("Unable to determine home "
				               "directory for path %s\n",
				    candidate.c_str());
				continue;
			}
			// With HOME set to /home/u, ~/x.vx becomes /home/u/x.vx. The length is checked again
			// because the expansion can push a valid path over the limit.
			std::string expanded =
			    std::string(home) + candidate.substr(1);
			if (expanded.size() >= kPathMax) {
				vx_log_warning("Failed to expand home "
				               "directory in path %s\n",
				    candidate.c_str());
				continue;
			}
			vx_log_debug("Expanded path %s to %s\n",
			    candidate.c_str(), expanded.c_str());
			candidate = std::move(expanded);
		}
		auto *file = new (std::nothrow) vx_asset_file();
		if (file == nullptr) {
			vx_log_warning("Failed to create asset files.\n");
			return false;
		}
		file->fd = -1;
		file->mode = key->mode;
		if (file->mode == VX_ASSET_MODE_READ_WRITE)
			file->write.reserve(16);
		// A refused file has already closed its descriptor and mapping, so deleting the record is
		// enough.
		if (!file_open(file, candidate.c_str(), key)) {
			delete file;
			continue;
		}
		vx_log_debug("using asset path %s\n", file->path);
		// The asset owns the file from here on. If a section then fails to load, the file stays in
		// the list and vx_asset_close releases it, along with the caches made from its earlier
		// sections.
		asset->files.push_back(file);
		vx_am_file_iterator fit;
		vx_am_file_iterator_init(&fit, file, codes);
		vx_asset_section_data s;
		while (vx_am_file_iterator_next(&fit, &s))
			if (!load_section(asset, file, &s))
				return false;
		if (key->mode == VX_ASSET_MODE_READ_WRITE)
			return true;
	}
	// Also reached when no candidate could be opened, so true does not mean that something was
	// loaded; the asset's loaded mask tells that.
	return true;
}

const char *
vx_asset_section_name(uint64_t code)
{
	switch (code) {
	case VX_ASSET_SECTION_TYPE_CACHE:
		return "Type cache";
	case VX_ASSET_SECTION_GV_CACHE:
		return "Global variable cache";
	}
	return "Unknown";
}

// Sections.

void
vx_am_file_iterator_init(
    vx_am_file_iterator *it, vx_asset_file *file, uint64_t codes)
{
	// Places the position on the first section, right after the file header. Codes is a mask of
	// section types to return, and 0 stands for no filter.
	it->file = file;
	it->header = VX_ASSET_HEADER_SIZE;
	it->codes = codes;
	it->section_removed = false;
	it->started = false;
}

// Returns the next matching section without copying: the data pointer leads into the mapping and
// is valid only as long as that is.
bool
vx_am_file_iterator_next(vx_am_file_iterator *it, vx_asset_section_data *out)
{
	vx_asset_file *file = it->file;
	if (file->mmap == nullptr)
		return false;
	for (;;) {
		// After a removal the following section has moved down to the current offset, so the
		// position stays; moving on would skip it.
		if (it->started && !it->section_removed) {
			// Move past the current section; its bounds were checked when it
			// was returned.
			it->header += VX_ASSET_SECTION_HEADER_SIZE +
			    vx_image_u64(file->mmap + it->header + 8);
		}
		it->started = true;
		it->section_removed = false;
		uint64_t at = it->header;
		// The first test keeps the subtraction in the second from wrapping below zero. Fewer bytes
		// than a section header count as the end of the file.
		if (at > file->length ||
		    file->length - at < VX_ASSET_SECTION_HEADER_SIZE)
			return false;
		const uint8_t *h = file->mmap + at;
		uint64_t length = vx_image_u64(h + 8);
		// The stored length is compared with what remains and not added to the offset, so a huge
		// value such as 2^64 - 1 cannot wrap around and pass.
		if (length > file->length - at - VX_ASSET_SECTION_HEADER_SIZE) {
			vx_log_warning(
			    "Asset file %s has a section past its end.\n",
			    file->path);
			return false;
		}
		uint64_t code = vx_image_u32(h);
		// A section that the mask leaves out is not returned, but its bounds have been checked, so
		// the loop can step over it.
		if (it->codes == 0 || (it->codes & code) != 0) {
			out->code = code;
			out->version = vx_image_u32(h + 4);
			out->length = length;
			out->data = h + VX_ASSET_SECTION_HEADER_SIZE;
			return true;
		}
	}
}

bool
vx_am_iterator_init(vx_am_iterator *it, vx_asset *asset, uint64_t codes)
{
	it->asset = asset;
	it->file_index = 0;
	it->codes = codes;
	// Without files the inner iterator stays unset; vx_am_iterator_next looks at the file index
	// first and so never touches it.
	if (!asset->files.empty())
		vx_am_file_iterator_init(
		    &it->file_iter, asset->files[0], codes);
	return true;
}

bool
vx_am_iterator_next(vx_am_iterator *it, vx_asset_section_data *out)
{
	while (it->file_index < it->asset->files.size()) {
		if (vx_am_file_iterator_next(&it->file_iter, out))
			return true;
		// The index stops at the number of files, so calls after the end keep returning false.
		if (++it->file_index < it->asset->files.size())
			vx_am_file_iterator_init(&it->file_iter,
			    it->asset->files[it->file_index], it->codes);
	}
	return false;
}

// Removes the section that the iterator returned last, once, by closing the gap in the file. It
// refuses before the first vx_am_file_iterator_next and on a second call without another one
// between.
bool
vx_asset_file_section_remove(vx_am_file_iterator *it)
{
	vx_asset_file *file = it->file;
	if (!it->started || it->section_removed || file->mmap == nullptr)
		return false;
	if (file->mode != VX_ASSET_MODE_READ_WRITE) {
		vx_log_warning(
		    "Failed to write asset file %s because it is read-only.\n",
		    file->path);
		return false;
	}
	uint8_t *h = file->mmap + it->header;
	uint64_t code = vx_image_u32(h);
	// A cache loaded from this file points into these bytes.
	if (file->loaded & code) {
		vx_log_error("Section %s of asset file %s is in use and cannot "
		             "be removed.\n",
		    vx_asset_section_name(code), file->path);
		return false;
	}
	// In a file of 9000 bytes, a section of 1000 with its header at offset 5000 leaves 9000 - 5000
	// - 1000 = 3000 bytes to move down, and the file ends at 8000.
	size_t size = VX_ASSET_SECTION_HEADER_SIZE + vx_image_u64(h + 8);
	size_t rest = file->length - it->header - size;
	size_t length = file->length - size;
	// Source and target overlap when the rest is longer than the section, which memmove allows and
	// memcpy does not.
	memmove(h, h + size, rest);
	vx_log_debug("Resizing file %s from %zu to %zu bytes\n", file->path,
	    file->length, length);
	if (ftruncate(file->fd, off_t(length)) != 0) {
		vx_log_error("Failed to resize file %s: %s\n", file->path,
		    vx_strerror(errno));
		return false;
	}
	// The pages past the new end stay mapped but are never read: the
	// iterator and every later walk stop at `length`.
	file->length = length;
	it->section_removed = true;
	return true;
}

bool
vx_asset_section_remove(vx_am_iterator *it)
{
	return vx_asset_file_section_remove(&it->file_iter);
}

// Writing.

bool
vx_asset_file_section_add(
    vx_asset_file *file, const vx_asset_section_context *context)
{
	// The context is copied but its closure pointer is not followed, and the size and write
	// callbacks run only in vx_asset_file_write, so what the closure refers to has to live until
	// then.
	file->write.push_back(*context);
	return true;
}

// Appends the queued sections in one step: sizes first, then one extension of the file, then the
// contents. An empty queue succeeds without touching the file, even a read-only one.
bool
vx_asset_file_write(vx_asset_file *file)
{
	if (file->write.empty())
		return true;
	if (file->mode != VX_ASSET_MODE_READ_WRITE) {
		vx_log_warning(
		    "Failed to write asset file %s because it is read-only.\n",
		    file->path);
		return false;
	}
	std::vector<size_t> sizes;
	uint64_t total = 0;
	for (const vx_asset_section_context &c : file->write) {
		// Each size is asked for once and fixes both the room and the stored length, so the write
		// callback must not go beyond the size reported here.
		sizes.push_back(c.size(c.closure));
		total += VX_ASSET_SECTION_HEADER_SIZE + sizes.back();
	}
	// The end of the valid data, which can lie below the mapped length after a removal. A file of
	// 5000 bytes gaining 700 is extended to 5700, and the new sections start at 5000.
	size_t old_length = file->length;
	size_t length = old_length + total;
	if (ftruncate(file->fd, off_t(length)) != 0) {
		vx_log_warning("Failed to resize asset file %s: %s\n",
		    file->path, vx_strerror(errno));
		return false;
	}
	// A new, larger mapping; the old one stays valid until the file is
	// closed, so caches already loaded from it keep their bytes.
	void *m = mmap(
	    nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
	if (m == MAP_FAILED) {
		vx_log_error("Failed to mmap asset file %s: %s\n", file->path,
		    vx_strerror(errno));
		// Gives back the added room, which would otherwise be read as empty sections with code 0
		// and length 0.
		if (ftruncate(file->fd, off_t(old_length)) != 0)
			vx_log_warning("Failed to resize asset file %s: %s\n",
			    file->path, vx_strerror(errno));
		return false;
	}
	// Recorded with the mapped length, which unmap needs to release the whole range later.
	file->retired.emplace_back(file->mmap, file->map_length);
	file->mmap = static_cast<uint8_t *>(m);
	file->length = file->map_length = length;
	uint8_t *at = file->mmap + old_length;
	bool ok = true;
	for (size_t i = 0; i < file->write.size(); i++) {
		const vx_asset_section_context &c = file->write[i];
		// The code takes bytes 0 to 3, the version 4 to 7 and the length 8 to 15; any header bytes
		// after those are left at zero.
		memset(at, 0, VX_ASSET_SECTION_HEADER_SIZE);
		vx_image_put32(at, uint32_t(c.code));
		vx_image_put32(at + 4, c.version);
		vx_image_put64(at + 8, sizes[i]);
		if (!c.write(at + VX_ASSET_SECTION_HEADER_SIZE, c.closure)) {
			ok = false;
			break;
		}
		at += VX_ASSET_SECTION_HEADER_SIZE + sizes[i];
	}
	if (!ok) {
		// No half-written section stays behind.
		if (ftruncate(file->fd, off_t(old_length)) == 0)
			file->length = old_length;
		// The queue is kept, so a later call tries the same sections again, whereas the larger
		// mapping stays in place.
		return false;
	}
	// Cleared before the flush: if msync fails, the sections are already in the mapped file, and a
	// retry must not append them twice.
	file->write.clear();
	if (msync(file->mmap, file->length, MS_SYNC) != 0) {
		vx_log_warning(
		    "Failed to write asset data for file %s to disk: %s\n",
		    file->path, vx_strerror(errno));
		return false;
	}
	return true;
}

// Releases the mappings but leaves the descriptor and the record to the caller, as vx_asset_close
// shows.
void
vx_asset_file_close(vx_asset_file *file)
{
	unmap(file);
}

// Global-variable queries.

namespace {

const char *
or_empty(const char *s)
{
	return s != nullptr ? s : "";
}

// The mapped object a query or a load request names (none: the program),
// with the path under which it is mapped.
vx_bf *
mapped_object(vx_process *p, const char *name, const char **stored)
{
	if (name == nullptr || *name == '\0') {
		*stored = p->exec_path != nullptr ? p->exec_path
		    : p->executable != nullptr    ? p->executable->path
		                                  : nullptr;
		return p->executable;
	}
	return vx_pmap_bf_name(vx_pmap_get(p, VX_PMAP_EXECUTABLE), name,
	    VX_PMAP_NAME_PARTIAL, stored);
}

// Compares whole strings, so the path has to be the one the process maps, not the partial name a
// request may use. It must not be null.
bool
is_loaded(const vx_asset *asset, const char *path)
{
	for (const vx_asset_gv_record &r : asset->globals.loaded)
		if (r.object == path)
			return true;
	return false;
}

// Builds a global-variable cache from the DWARF of the objects that
// pending load requests name and that the process maps (only the one the
// query names, when it names one). Requests are served once: a request
// leaves the pending list when it is built, already loaded or not mapped.
vx_asset_gv_load_result
gv_load(vx_asset *asset, const vx_gv_query *query, vx_gvc **out)
{
	*out = nullptr;
	vx_log_debug("Loading objects for query %s / %s / %s\n",
	    or_empty(query->object), or_empty(query->cu),
	    or_empty(query->symbol));
	// Null until vx_asset_process has set it. A query that names an object fails inside the branch
	// below in that case, a query without one at the test after it.
	vx_process *p = asset->process;
	vx_bf *wanted = nullptr;
	if (query->object != nullptr) {
		const char *stored = nullptr;
		if (p == nullptr ||
		    (wanted = mapped_object(p, query->object, &stored)) ==
		        nullptr) {
			vx_log_debug("Query with object %s did not match any "
			             "mapped files.\n",
			    query->object);
			return VX_ASSET_GV_LOAD_NONE;
		}
	}
	if (p == nullptr)
		return VX_ASSET_GV_LOAD_NONE;
	vx_gvc_context *context = vx_gvc_context_create(0);
	if (context == nullptr) {
		vx_log_warning(
		    "Failed to create global variable cache context.\n");
		return VX_ASSET_GV_LOAD_ERROR;
	}
	// Each mapped object is indexed alone: its libraries are mapped too
	// and have load requests of their own.
	vx_so_resolver resolver;
	if (!vx_so_resolver_init(&resolver)) {
		vx_log_warning("Failed to create shared object resolver.\n");
		vx_gvc_context_destroy(context);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	// Limits the resolver to the object itself.
	resolver.levels = 1;
	// Keeps the request and the mapped path together until the cache exists, because the loaded
	// list takes records only once they can point to a finished cache.
	struct added_record {
		vx_asset_gv_record record;
		std::string path;
	};
	std::vector<added_record> added;
	bool ok = true;
	// Erasing from a list leaves the other iterators valid, so each branch either takes the one
	// erase returns or steps on by itself.
	for (auto it = asset->globals.pending.begin();
	     ok && it != asset->globals.pending.end();) {
		const char *stored = nullptr;
		vx_bf *bf = mapped_object(p, it->object.c_str(), &stored);
		const char *name =
		    it->object.empty() ? "<executable>" : it->object.c_str();
		if (bf == nullptr || stored == nullptr) {
			vx_log_debug("Load request for object %s does not match "
			             "any mapped files; ignoring.\n",
			    name);
			it = asset->globals.pending.erase(it);
			continue;
		}
		vx_log_debug("Load request %s matched file %s\n", name, stored);
		// The request is for another mapped object than the query names, so it stays pending for a
		// later query.
		if (wanted != nullptr && bf != wanted) {
			++it;
			continue;
		}
		// A cache from an asset file, or an earlier request for the same object under another
		// name, already covers this path.
		if (is_loaded(asset, stored)) {
			vx_log_debug("Object %s has already been loaded.\n",
			    stored);
			it = asset->globals.pending.erase(it);
			continue;
		}
		vx_log_debug("Processing load request %s with %u CUs\n", name,
		    (unsigned)it->cus.size());
		// Stays null for a request without unit names, and is then passed on as no list at all.
		vx_array_cu units = nullptr;
		if (!it->cus.empty()) {
			if (!vx_array_cu_create(&units,
			        static_cast<uint32_t>(it->cus.size()))) {
				vx_log_error("Failed to create CU list.\n");
				ok = false;
				break;
			}
			for (const std::string &cu : it->cus) {
				vx_log_debug("Loading CU %s\n", cu.c_str());
				if (!vx_array_cu_append(&units, cu.c_str())) {
					vx_log_error("Failed to build CU list.\n");
					ok = false;
				}
			}
		}
		if (ok && !vx_gvc_bf(context, bf, stored, &resolver, units)) {
			vx_log_warning("Failed to process file %s for global "
			               "variable cache.\n",
			    stored);
			ok = false;
		}
		if (units != nullptr)
			vx_array_cu_destroy(units);
		if (!ok)
			break;
		vx_log_debug("Added file %s to global variable cache.\n", stored);
		// The record is moved out before its list node is erased; its path is a copy, apart from
		// the pointer held by the map.
		added.push_back({std::move(*it), stored});
		it = asset->globals.pending.erase(it);
	}
	vx_asset_gv_load_result result = VX_ASSET_GV_LOAD_ERROR;
	// Nothing was added although nothing failed, which callers treat as an ordinary end and not as
	// an error.
	if (ok && added.empty()) {
		result = VX_ASSET_GV_LOAD_NONE;
	} else if (ok) {
		// The cache is written in the format of a file section and then opened by the same
		// vx_gvc_init, so queries treat built and loaded caches alike.
		size_t size = vx_gvc_size(context);
		auto *image = new (std::nothrow) uint8_t[size];
		vx_gvc *cache = nullptr;
		if (image == nullptr)
			vx_log_error("Failed to allocate memory for global "
			             "variable cache.\n");
		else if (!vx_gvc_write(image, context))
			vx_log_error("Failed to write global variable cache.\n");
		else if ((cache = new (std::nothrow) vx_gvc()) == nullptr)
			vx_log_error("Failed to create global variable cache.\n");
		else if (!vx_gvc_init(cache, asset, image, size))
			vx_log_error(
			    "Failed to initialize global variable cache.\n");
		else
			result = VX_ASSET_GV_LOAD_OK;
		if (result == VX_ASSET_GV_LOAD_OK) {
			asset->globals.caches.push_back(cache);
			// The cache points into the image, so the asset keeps it until vx_asset_close, which
			// releases it after the cache.
			asset->globals.images.push_back(image);
			for (added_record &a : added) {
				if (is_loaded(asset, a.path.c_str()))
					vx_log_debug(
					    "Duplicate object %s loaded.\n",
					    a.path.c_str());
				// The requested name gives way to the mapped path, because later queries look the
				// object up by that path.
				a.record.object = a.path;
				a.record.cache = cache;
				asset->globals.loaded.push_back(
				    std::move(a.record));
			}
			*out = cache;
		} else {
			// Covers the failure of any step above: both pointers may still be null, for which
			// delete does nothing.
			delete cache;
			delete[] image;
		}
	}
	vx_so_resolver_destroy(&resolver);
	vx_gvc_context_destroy(context);
	return result;
}

// Null when no record has exactly this path. With duplicates the first record decides.
vx_gvc *
loaded_cache(vx_asset *asset, const char *object)
{
	for (const vx_asset_gv_record &r : asset->globals.loaded)
		if (r.object == object)
			return r.cache;
	return nullptr;
}

// Replaces the iterator's current cache. The previous inner iterator is released first, and the
// open flag follows the result, so vx_asset_gv_iterator_deinit releases just what is open.
bool
open_cache(vx_asset_gv_iterator *it, vx_gvc *cache)
{
	if (it->open)
		vx_gvc_iterator_deinit(&it->gvc_iter);
	it->open = vx_gvc_iterator_init(&it->gvc_iter, cache, it->query.object,
	    it->query.cu, it->query.symbol, VX_GVC_RESOLVE);
	return it->open;
}

} // namespace

bool
vx_asset_gv_iterator_init(
    vx_asset_gv_iterator *it, vx_asset *asset, const vx_gv_query *query)
{
	// Zeroing leaves the open flag false, so vx_asset_gv_iterator_deinit does no harm even after a
	// failed init.
	memset(static_cast<void *>(it), 0, sizeof *it);
	it->asset = asset;
	// The strings of the query are borrowed, not copied, and have to outlive the iteration.
	it->query = *query;
	vx_log_debug(
	    "Initializing global variable iterator for query %s / %s / %s\n",
	    or_empty(query->object), or_empty(query->cu),
	    or_empty(query->symbol));
	// Without an object the caches are walked one after another, and nothing is opened until the
	// first call for an entry.
	if (query->object == nullptr) {
		it->cache_type = VX_ASSET_GV_CACHE_ALL;
		it->state = VX_ASSET_GV_STATE_INIT;
		return true;
	}
	// The object as the process maps it: the caches know objects by the
	// path they were built from.
	if (asset->process != nullptr) {
		const char *stored = nullptr;
		if (mapped_object(asset->process, query->object, &stored) ==
		        nullptr ||
		    stored == nullptr) {
			vx_log_debug(
			    "No objects loaded for query %s\n", query->object);
			// An object that is not mapped has no entries, which is no error: init succeeds and
			// the first call for an entry reports the end.
			it->cache_type = VX_ASSET_GV_CACHE_NONE;
			return true;
		}
		it->query.object = stored;
	}
	vx_gvc *cache = loaded_cache(asset, it->query.object);
	if (cache != nullptr) {
		vx_log_debug("Queried object %s already loaded in cache %p.\n",
		    query->object, (void *)cache);
	} else if (query->flags & VX_GV_QUERY_RUNTIME) {
		vx_log_debug("Queried object %s not loaded; checking runtime "
		             "load requests.\n",
		    query->object);
		// Passes the iterator's own query, whose object is by now the mapped path when a process
		// is set.
		switch (gv_load(asset, &it->query, &cache)) {
		case VX_ASSET_GV_LOAD_OK:
			vx_log_debug(
			    "Loaded object %s at runtime.\n", query->object);
			break;
		case VX_ASSET_GV_LOAD_NONE:
			vx_log_debug(
			    "No matches for object %s\n", query->object);
			it->cache_type = VX_ASSET_GV_CACHE_NONE;
			return true;
		case VX_ASSET_GV_LOAD_ERROR:
			vx_log_warning(
			    "Failed to load data for object %s at runtime.\n",
			    query->object);
			return false;
		}
	} else {
		vx_log_debug("Queried object %s not loaded; runtime loading "
		             "was not specified.\n",
		    query->object);
		it->cache_type = VX_ASSET_GV_CACHE_NONE;
		return true;
	}
	it->cache_type = VX_ASSET_GV_CACHE_SINGLE;
	if (!open_cache(it, cache)) {
		vx_log_warning(
		    "Failed to initialize global variable cache iterator.\n");
		return false;
	}
	return true;
}

// In the mode without an object this steps from INIT over DISK to RUNTIME. With two caches, ix
// goes 0, 1, 2 as each is opened and drained; only then, if nothing matched and the query allows
// it, gv_load builds one more.
vx_asset_gv_iterator_result
vx_asset_gv_iterator_next(vx_asset_gv_iterator *it, vx_gvc_iterator_entry *out)
{
	if (it->cache_type == VX_ASSET_GV_CACHE_NONE)
		return VX_ASSET_GV_ITERATOR_DONE;
	if (it->cache_type == VX_ASSET_GV_CACHE_SINGLE) {
		if (vx_gvc_iterator_next(&it->gvc_iter, out))
			return VX_ASSET_GV_ITERATOR_OK;
		// The inner iterator returns false both at its end and on failure; its failed flag tells
		// the two apart.
		return it->gvc_iter.failed ? VX_ASSET_GV_ITERATOR_ERROR
		                           : VX_ASSET_GV_ITERATOR_DONE;
	}
	vx_asset *asset = it->asset;
	bool runtime_step = false;
	for (;;) {
		if (it->state == VX_ASSET_GV_STATE_INIT) {
			if (asset->globals.caches.empty()) {
				vx_log_debug(
				    "No on-disk global variable caches "
				    "present; trying runtime loading.\n");
				runtime_step = true;
			}
		} else {
			if (vx_gvc_iterator_next(&it->gvc_iter, out)) {
				it->match = true;
				return VX_ASSET_GV_ITERATOR_OK;
			}
			if (it->gvc_iter.failed)
				return VX_ASSET_GV_ITERATOR_ERROR;
			// The cache built at runtime is the last source, so its end is the end of the
			// iteration.
			if (it->state == VX_ASSET_GV_STATE_RUNTIME)
				return VX_ASSET_GV_ITERATOR_DONE;
		}
		if (!runtime_step) {
			// The list also holds caches that gv_load built for earlier queries, so those are read
			// in this step and not built again.
			if (it->ix >= asset->globals.caches.size()) {
				vx_log_debug("All on-disk caches complete.\n");
				runtime_step = true;
			} else {
				vx_gvc *cache = asset->globals.caches[it->ix];
				vx_log_debug("Reading from cache %u (%p)\n",
				    it->ix, (void *)cache);
				if (!open_cache(it, cache)) {
					vx_log_warning(
					    "Failed to initialize global "
					    "variable cache iterator.\n");
					return VX_ASSET_GV_ITERATOR_ERROR;
				}
				it->ix++;
				it->state = VX_ASSET_GV_STATE_DISK;
				// Goes back to the top, where the state now leads into reading from the cache just
				// opened.
				continue;
			}
		}
		runtime_step = false;
		// Set before loading, because gv_load appends its result to the list walked above; in this
		// state the new cache is read once and not taken from the list again.
		it->state = VX_ASSET_GV_STATE_RUNTIME;
		if (!(it->query.flags & VX_GV_QUERY_RUNTIME)) {
			vx_log_debug("Runtime loading was not specified.\n");
			return VX_ASSET_GV_ITERATOR_DONE;
		}
		// Runtime loading is a fallback: one match in the caches already present suppresses it,
		// even if pending requests could add more.
		if (it->match) {
			vx_log_debug("Matches were found in on-disk caches; "
			             "skipping runtime loading.\n");
			return VX_ASSET_GV_ITERATOR_DONE;
		}
		vx_gvc *cache = nullptr;
		switch (gv_load(asset, &it->query, &cache)) {
		case VX_ASSET_GV_LOAD_NONE:
			vx_log_debug("No relevant global variable information "
			             "found at runtime.\n");
			return VX_ASSET_GV_ITERATOR_DONE;
		case VX_ASSET_GV_LOAD_ERROR:
			vx_log_error(
			    "Failed to load runtime global variable cache.\n");
			return VX_ASSET_GV_ITERATOR_ERROR;
		case VX_ASSET_GV_LOAD_OK:
			break;
		}
		if (!open_cache(it, cache)) {
			vx_log_warning(
			    "Failed to initialize global variable iterator.\n");
			return VX_ASSET_GV_ITERATOR_ERROR;
		}
		vx_log_debug("Loaded runtime global variable information.\n");
	}
}

// May be called more than once, since the open flag is cleared. The cache itself belongs to the
// asset and stays.
void
vx_asset_gv_iterator_deinit(vx_asset_gv_iterator *it)
{
	if (it->open)
		vx_gvc_iterator_deinit(&it->gvc_iter);
	it->open = false;
}
