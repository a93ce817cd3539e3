/*
 * Packs a list of TarEntry values into a tar archive held in memory. make_tar sets up a libarchive
 * writer, then writes one header per entry, followed by the content of non-empty regular files.
 * Whatever the writer emits, compressed or not, goes through append_output into the returned
 * vector.
 */
#include "update/testing/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>

namespace kr::update::testing {
namespace {

// Returning n tells libarchive that the whole buffer was taken; a smaller count would mean a
// partial write.
la_ssize_t append_output(archive*, void* user, const void* buf, std::size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    out->insert(out->end(), p, p + n);
    return static_cast<la_ssize_t>(n);
}

} // namespace

std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries, Compression compression) {
    std::vector<std::uint8_t> out;
    archive* a = archive_write_new();
    if (compression == Compression::Gzip)
        archive_write_add_filter_gzip(a);
    if (compression == Compression::Xz)
        archive_write_add_filter_xz(a);
    archive_write_set_format_pax_restricted(a);
    // With 1, the last output block keeps its real length instead of being padded to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append_output, nullptr) != ARCHIVE_OK)
        std::abort();
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
        archive_entry_set_mtime(en, 1700000000, 0);
        switch (e.kind) {
        case TarEntry::File:
            archive_entry_set_filetype(en, AE_IFREG);
            // The size goes into the header, so it must be set before the header is written and
            // match the data that follows.
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Dir:
            archive_entry_set_filetype(en, AE_IFDIR);
            break;
        case TarEntry::Symlink:
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.data.c_str());
            break;
        // A hard link is a regular-file entry with a link target; it carries no content of its
        // own.
        case TarEntry::Hardlink:
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.data.c_str());
            break;
        }
        archive_write_header(a, en);
        if (e.kind == TarEntry::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing pushes the archive trailer and buffered filter output through append_output, so
    // `out` is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace kr::update::testing
