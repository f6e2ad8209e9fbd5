// Every sample archive of both sample folders against unar, the oracle:
// what unar extracts with success, the package path extracts byte for byte
// the same, unless the launcher refuses it for a reason it keeps whatever
// the data holds (each named in the table with its code); what unar
// refuses, the package path refuses too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_formats.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/fixture_files.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::kFixtures;

// Why the launcher refuses an archive whatever unar makes of it.
enum class Reason {
  // Every volume row in kRows expects UNSUPPORTED_ARCHIVE, for the first volume and the later ones
  // alike.
  volume,      // one volume of a set
  // Encryption rows expect UNSUPPORTED_ARCHIVE, whether only the data or also the headers are
  // encrypted.
  encryption,  // encrypted members or headers
  // Link rows expect INVALID_ARCHIVE, unlike the volume and encryption rows.
  link,        // a symbolic or hard link, a Windows link or junction
  // Only rar5-dups carries this reason in kRows.
  file_copy,   // a RAR 5 file copy
  // In kRows, rar5-versions and rar5_extra_field_version carry this reason.
  same_path,   // two members of one path, which the registration refuses
  // Structure rows in kRows all expect INVALID_ARCHIVE.
  structure,   // headers the walk refuses (cut short, empty, past the end), where unar stops quietly
};

// Built only through the four constexpr helpers below, and read by check.
struct OracleOutcome {
  // Picks check's branch: same compares trees, refused compares codes, unar_refuses wants both to
  // fail, and unar_fails wants only unar to fail.
  enum class Kind { same, refused, unar_refuses, unar_fails } kind;
  // A view into a string literal of kRows, compared with the text ours returns; it is empty for
  // every kind but refused.
  std::string_view code;  // refused: the launcher's code
  // Carries meaning only for refused rows; the other helpers fill it with volume.
  Reason reason = Reason::volume;
};

// unar extracts it with success, and the package path extracts the same.
constexpr OracleOutcome same() {
  // check then requires unar to exit 0, ours to return "ok", and the two output trees to match.
  return {OracleOutcome::Kind::same, "", Reason::volume};
}
// The package path refuses it with `code`, for `reason`.
constexpr OracleOutcome refused(std::string_view code, Reason reason) {
  // check runs only the launcher here and compares its code with `code`.
  return {OracleOutcome::Kind::refused, code, reason};
}
// unar fails on it, and the package path refuses it (with any code).
constexpr OracleOutcome unar_refuses() {
  // check requires a nonzero exit from unar and any result but "ok" from the launcher.
  return {OracleOutcome::Kind::unar_refuses, "", Reason::volume};
}
// unar fails on a valid archive: part way through RAR 5 solid streams
// ("attempted to read more data than was available"), past the few packed
// bytes of a RAR 1.5 member, or, after the members, on an extra record it
// cannot parse. The package path extracts it, every member's CRC32 and
// BLAKE2sp checked.
constexpr OracleOutcome unar_fails() {
  // check requires a nonzero exit from unar and "ok" from the launcher.
  return {OracleOutcome::Kind::unar_fails, "", Reason::volume};
}

// One row per sample file; EverySampleHasOneRow requires the rows to match the sample folders one
// to one.
struct OracleRow {
  std::string_view file;  // below testing/fixtures
  // Decides which branch of check runs for this file.
  OracleOutcome outcome;
};

// clang-format off
const OracleRow kRows[] = {
    // libarchive's samples.
    {"rar/test_rar_multivolume_multiple_files.part1.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_multiple_files.part2.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_multiple_files.part3.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_multiple_files.part4.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_multiple_files.part5.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_multiple_files.part6.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_single_file.part1.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_single_file.part2.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_single_file.part3.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part07.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part08.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part09.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_rar_multivolume_uncompressed_files.part10.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar3_lowdist_reset.rar", same()},
    {"rar/test_read_format_rar4_encrypted.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar4_encrypted_filenames.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar4_solid_encrypted.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar4_solid_encrypted_filenames.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_arm.rar", same()},
    {"rar/test_read_format_rar5_arm_filter_on_window_boundary.rar", unar_refuses()},
    {"rar/test_read_format_rar5_bad_tables.rar", unar_refuses()},
    {"rar/test_read_format_rar5_bad_window_sz_in_mltarc_file.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_blake2.rar", same()},
    {"rar/test_read_format_rar5_block_size_is_too_small.rar", unar_refuses()},
    {"rar/test_read_format_rar5_bytes_remaining_underflow.rar", unar_refuses()},
    {"rar/test_read_format_rar5_compressed.rar", same()},
    {"rar/test_read_format_rar5_data_ready_pointer_leak.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_decode_number_out_of_bounds_read.rar", unar_refuses()},
    {"rar/test_read_format_rar5_different_solid_window_size.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_different_window_size.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_different_winsize_on_merge.rar", unar_refuses()},
    {"rar/test_read_format_rar5_dirdata.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_distance_overflow.rar", unar_refuses()},
    {"rar/test_read_format_rar5_encrypted.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_encrypted_filenames.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_extra_field_version.rar", refused("INVALID_ARCHIVE", Reason::same_path)},
    {"rar/test_read_format_rar5_fileattr.rar", same()},
    {"rar/test_read_format_rar5_hardlink.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar5_invalid_dict_reference.rar", unar_refuses()},
    {"rar/test_read_format_rar5_invalid_hash_valid_htime_exfld.rar", unar_fails()},
    {"rar/test_read_format_rar5_leftshift1.rar", unar_refuses()},
    {"rar/test_read_format_rar5_leftshift2.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_loop_bug.rar", unar_refuses()},
    {"rar/test_read_format_rar5_main_block_extra_bytes.rar", same()},
    {"rar/test_read_format_rar5_multiarchive.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part07.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive.part08.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive_solid.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive_solid.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive_solid.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiarchive_solid.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar5_multiple_files.rar", same()},
    {"rar/test_read_format_rar5_multiple_files_solid.rar", same()},
    {"rar/test_read_format_rar5_nonempty_dir_stream.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_only_crypt_exfld.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_owner.rar", same()},
    {"rar/test_read_format_rar5_owner_name_toolong.rar", unar_refuses()},
    {"rar/test_read_format_rar5_readtables_overflow.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_skip_block_extra_bytes.rar", same()},
    {"rar/test_read_format_rar5_solid.rar", unar_fails()},
    {"rar/test_read_format_rar5_solid_encrypted.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_solid_encrypted_filenames.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar5_stored.rar", same()},
    {"rar/test_read_format_rar5_stored_manyfiles.rar", same()},
    {"rar/test_read_format_rar5_symlink.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar5_truncated_huff.rar", unar_refuses()},
    {"rar/test_read_format_rar5_unicode.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar5_unpacked_size_exceeds_declared.rar", unar_refuses()},
    {"rar/test_read_format_rar5_unsupported_exfld.rar", unar_fails()},
    {"rar/test_read_format_rar5_win32.rar", same()},
    {"rar/test_read_format_rar5_window_buf_and_size_desync.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar5_zip_in_rar.rar", same()},
    {"rar/test_read_format_rar_binary_data.rar", same()},
    {"rar/test_read_format_rar_compress_best.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar_compress_normal.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar_encryption_data.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar_encryption_header.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar_encryption_partially.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar/test_read_format_rar_endarc_huge.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar_filter.rar", same()},
    {"rar/test_read_format_rar_invalid1.rar", unar_refuses()},
    {"rar/test_read_format_rar_multi_lzss_blocks.rar", same()},
    {"rar/test_read_format_rar_multivolume.part0001.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar_multivolume.part0002.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar_multivolume.part0003.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar_multivolume.part0004.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar/test_read_format_rar_newsub_huge.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar_newsub_rr_over_1m.rar", same()},
    {"rar/test_read_format_rar_noeof.rar", same()},
    {"rar/test_read_format_rar_overflow.rar", refused("INVALID_ARCHIVE", Reason::structure)},
    {"rar/test_read_format_rar_ppmd_lzss_conversion.rar", same()},
    {"rar/test_read_format_rar_ppmd_use_after_free.rar", unar_refuses()},
    {"rar/test_read_format_rar_ppmd_use_after_free2.rar", unar_refuses()},
    {"rar/test_read_format_rar_seek_data_cursor0.rar", unar_refuses()},
    {"rar/test_read_format_rar_subblock.rar", same()},
    {"rar/test_read_format_rar_symlink_huge.rar", unar_refuses()},
    {"rar/test_read_format_rar_unbound_staticdata.rar", unar_refuses()},
    {"rar/test_read_format_rar_unicode.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar/test_read_format_rar_windows.rar", same()},
    // rarfile's samples.
    {"rar-more/rarfile/ctime0.rar", same()},
    {"rar-more/rarfile/ctime1.rar", same()},
    {"rar-more/rarfile/ctime2.rar", same()},
    {"rar-more/rarfile/ctime3.rar", same()},
    {"rar-more/rarfile/ctime4.rar", same()},
    {"rar-more/rarfile/ctime5.rar", same()},
    {"rar-more/rarfile/rar15-comment-lock.rar", unar_fails()},
    {"rar-more/rarfile/rar15-comment.rar", unar_fails()},
    {"rar-more/rarfile/rar2-unix-owner.rar", same()},
    {"rar-more/rarfile/rar202-comment-nopsw.rar", same()},
    {"rar-more/rarfile/rar202-comment-psw.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar3-comment-hpsw.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar3-comment-plain.rar", same()},
    {"rar-more/rarfile/rar3-comment-psw.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar3-old.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar3-owner.rar", same()},
    {"rar-more/rarfile/rar3-readonly-unix.rar", same()},
    {"rar-more/rarfile/rar3-readonly-win.rar", same()},
    {"rar-more/rarfile/rar3-solid.rar", same()},
    {"rar-more/rarfile/rar3-subdirs.rar", same()},
    {"rar-more/rarfile/rar3-symlink-unix.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar-more/rarfile/rar3-versions.rar", same()},
    {"rar-more/rarfile/rar3-vols.part1.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar3-vols.part2.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar3-vols.part3.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar5-blake.rar", same()},
    {"rar-more/rarfile/rar5-crc.rar", same()},
    {"rar-more/rarfile/rar5-dups.rar", refused("INVALID_ARCHIVE", Reason::file_copy)},
    {"rar-more/rarfile/rar5-evil-symlink-traversal.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar-more/rarfile/rar5-hlink.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar-more/rarfile/rar5-hpsw.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar5-owner.rar", same()},
    {"rar-more/rarfile/rar5-psw-blake.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar5-psw.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/rarfile/rar5-quick-open.rar", same()},
    {"rar-more/rarfile/rar5-readonly-unix.rar", same()},
    {"rar-more/rarfile/rar5-readonly-win.rar", same()},
    {"rar-more/rarfile/rar5-solid-qo.rar", same()},
    {"rar-more/rarfile/rar5-solid.rar", same()},
    {"rar-more/rarfile/rar5-subdirs.rar", same()},
    {"rar-more/rarfile/rar5-symlink-unix.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar-more/rarfile/rar5-symlink-win.rar", refused("INVALID_ARCHIVE", Reason::link)},
    {"rar-more/rarfile/rar5-times.rar", same()},
    {"rar-more/rarfile/rar5-times2.rar", same()},
    {"rar-more/rarfile/rar5-versions.rar", refused("INVALID_ARCHIVE", Reason::same_path)},
    {"rar-more/rarfile/rar5-vols.part1.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar5-vols.part2.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/rar5-vols.part3.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/rarfile/seektest.rar", same()},
    {"rar-more/rarfile/unicode.rar", same()},
    {"rar-more/rarfile/unicode2.rar", same()},
    // SharpCompress's samples.
    {"rar-more/sharpcompress/Large.rar", same()},
    {"rar-more/sharpcompress/Rar.Audio_program.rar", same()},
    {"rar-more/sharpcompress/Rar.Encrypted.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.EncryptedParts.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.comment.rar", same()},
    {"rar-more/sharpcompress/Rar.encrypted_filesAndHeader.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.encrypted_filesOnly.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar.issue1050.rar", same()},
    {"rar-more/sharpcompress/Rar.malformed_512byte.rar", unar_refuses()},
    {"rar-more/sharpcompress/Rar.multi.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.multi.solid.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar.none.rar", same()},
    {"rar-more/sharpcompress/Rar.rar", same()},
    {"rar-more/sharpcompress/Rar.solid.rar", same()},
    {"rar-more/sharpcompress/Rar.test_invalid_exttime.rar", same()},
    {"rar-more/sharpcompress/Rar15.rar", same()},
    {"rar-more/sharpcompress/Rar2.multi.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar2.rar", same()},
    {"rar-more/sharpcompress/Rar4.multi.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.multi.part07.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar4.rar", same()},
    {"rar-more/sharpcompress/Rar5.comment.rar", same()},
    {"rar-more/sharpcompress/Rar5.crc_blake2.rar", same()},
    {"rar-more/sharpcompress/Rar5.encrypted_filesAndHeader.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar5.encrypted_filesOnly.rar", refused("UNSUPPORTED_ARCHIVE", Reason::encryption)},
    {"rar-more/sharpcompress/Rar5.multi.part01.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.multi.part02.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.multi.part03.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.multi.part04.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.multi.part05.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.multi.part06.rar", refused("UNSUPPORTED_ARCHIVE", Reason::volume)},
    {"rar-more/sharpcompress/Rar5.none.rar", same()},
    {"rar-more/sharpcompress/Rar5.rar", same()},
    {"rar-more/sharpcompress/Rar5.solid.rar", unar_fails()},
    // Ours: one E8E9 block past 16 MiB.
    {"rar-more/synthetic/e8e9-block-past-16MiB.rar", same()},
};
// clang-format on

// Every path below `root` with what it holds: a folder, a file's SHA-256, or
// something else (a link unar made).
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  // Keys are paths relative to the root, so the two trees compare equal only when both roots hold
  // the same names at the same depths.
  std::map<std::string, std::string> tree;
  // A root that was never created gives an empty map, so two missing roots compare equal, and so
  // do a missing root and an empty one.
  if (!stdfs::exists(root)) return tree;
  // Without options, recursive_directory_iterator does not descend through directory symlinks, so
  // a link unar made stays a single entry.
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    // On a native path string, a nested entry shows as a path such as "sub/a.txt", so each map key
    // names the exact place a member landed.
    const std::string path = entry.path().lexically_relative(root).string();
    // is_symlink is tested first because is_directory and is_regular_file follow the link, which
    // would record its target's kind or content instead of the link itself.
    if (entry.is_symlink())
      tree[path] = "link";
    else if (entry.is_directory())
      tree[path] = "folder";
    else if (entry.is_regular_file())
      tree[path] = fixtures::file_sha256_hex(entry.path());
    else
      tree[path] = "other";
  }
  // Each value is one of "link", "folder", "other" or a file's hex SHA-256, so file contents
  // compare only through their hash.
  return tree;
}

// The archive and, when it is one volume of a set ("name.partN.rar"), the
// other volumes of its set, which unar reads with it.
std::vector<stdfs::path> volume_set(const stdfs::path& archive) {
  // Only the file name is parsed; the folder comes back in through parent_path below.
  const std::string name = archive.filename().string();
  // rfind takes the last ".part", so a name with ".part" earlier in it still splits at the volume
  // number.
  const auto part = name.rfind(".part");
  // A name without ".part" is a single archive, and the set holds just that path.
  if (part == std::string::npos) return {archive};
  // The stem keeps ".part", whose 5 characters are why `part + 5`: "rar3-vols.part2.rar" gives
  // stem "rar3-vols.part".
  const std::string stem = name.substr(0, part + 5);
  // The scan also finds the archive itself, so the returned set includes it beside its sibling
  // volumes.
  std::vector<stdfs::path> set;
  // directory_iterator's order is unspecified, which does not matter here: every volume is copied
  // before either tool runs.
  for (const auto& entry : stdfs::directory_iterator(archive.parent_path())) {
    // Only sibling names are tested; the set is never looked for in subfolders.
    const std::string other = entry.path().filename().string();
    // A sibling joins when it starts with the stem, ends in ".rar", and has at least one character
    // between, all digits; for stem "rar3-vols.part", "rar3-vols.part3.rar" joins but
    // "rar3-vols.part.rar" and "rar3-vols.partX.rar" do not.
    if (other.size() > stem.size() + 4 && other.compare(0, stem.size(), stem) == 0 &&
        other.compare(other.size() - 4, 4, ".rar") == 0 &&
        std::all_of(other.begin() + stem.size(), other.end() - 4, [](char c) { return std::isdigit(c); }))
      set.push_back(entry.path());
  }
  // Zero-padded numbers such as "part01" and "part0001" match alike, since the middle only needs
  // to be all digits.
  return set;
}

// The rows run in shards, each a test of its own that ctest runs beside the
// others, so the test binary starts a few times rather than once per row.
constexpr std::size_t kShards = 8;

// Each parameter is a shard index, and one test instance checks every row of that shard in turn,
// reusing the same work_ folder.
class RarSampleTable : public fixtures::ExtractionTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Runs one row: it copies the sample and any sibling volumes into a fresh folder, then runs
  // unar, the launcher or both, as the row's kind demands.
  void check(const OracleRow& row) {
    // Rows name files below kFixtures, the same base that EverySampleHasOneRow strips when it
    // matches rows to samples.
    const stdfs::path source = kFixtures / row.file;
    // Both tools read from this copy, never from kFixtures, so nothing either tool writes beside
    // the archive can reach the sample folders.
    const stdfs::path folder = work_ / "package";
    // Earlier rows of the same shard used these folders, so both are cleared first; without this,
    // an earlier row's output would enter unar's tree comparison.
    stdfs::remove_all(folder);
    stdfs::remove_all(work_ / "unar");
    // copy_file fails if the folder is missing, so it is created after the clear.
    stdfs::create_directories(folder);
    // unar needs the other volumes of a set beside the first to read across them; for a single
    // archive this copies only that archive.
    for (const auto& file : volume_set(source)) stdfs::copy_file(file, folder / file.filename());
    // The tools are given the copy of the row's own file, not the first volume of its set, so a
    // ".part2.rar" row is opened as such.
    const stdfs::path copy = folder / source.filename();
    // Each kind checks different things: only same compares output trees, and only refused checks
    // the launcher's exact code.
    switch (row.outcome.kind) {
      // These asserts return only from check, not from the test, so a failing row is reported
      // under its trace and the shard goes on to the next row.
      case OracleOutcome::Kind::same:
        // Ours runs only after unar has succeeded, and the trees are compared only after ours has
        // succeeded.
        ASSERT_EQ(unar(copy, work_ / "unar"), 0);
        ASSERT_EQ(ours(copy), "ok");
        // root_ comes from ExtractionTest, and its tree must match unar's entry for entry,
        // including folders and links.
        EXPECT_EQ(tree_of(root_), tree_of(work_ / "unar"));
        break;
      // unar is not run here, because the row's Reason holds whatever unar makes of the data; only
      // the launcher's code is checked.
      case OracleOutcome::Kind::refused:
        // The code must equal the row's exact string, so an archive refused for another code fails
        // even though it was refused.
        EXPECT_EQ(ours(copy), row.outcome.code);
        break;
      // Both must fail, but the launcher may use any code other than "ok".
      case OracleOutcome::Kind::unar_refuses:
        EXPECT_NE(unar(copy, work_ / "unar"), 0);
        EXPECT_NE(ours(copy), "ok");
        break;
      // unar's failure is expected, and the launcher must still extract the archive in full.
      case OracleOutcome::Kind::unar_fails:
        EXPECT_NE(unar(copy, work_ / "unar"), 0);
        EXPECT_EQ(ours(copy), "ok");
        break;
    }
  }

  // unar's exit status; what it extracts goes to `into`.
  int unar(const stdfs::path& archive, const stdfs::path& into) {
    // The output folder is created before unar runs because it also serves as the second argument
    // of run_tool.
    stdfs::create_directories(into);
    // With -D, unar extracts straight into `into` without a folder of the archive's name, and -nr
    // stops it from unpacking archives found inside, so a sample such as zip_in_rar keeps its
    // inner zip as one file and can match root_.
    return fixtures::run_tool(
        {"unar", "-q", "-f", "-D", "-nr", "-k", "skip", "-o", into.string(), archive.string()}, into);
  }

  // The launcher's verdict as text, which check compares against "ok" or against a row's code.
  std::string ours(const stdfs::path& archive) {
    // Each call builds a new extraction target through fresh before extracting the archive as RAR.
    auto done = extract_with_reviewed_links(fresh(std::uint64_t{1} << 30), archive, ArtifactFormat::rar, "");
    // Success becomes "ok" and failure becomes the error's code, so the refused codes of kRows are
    // compared as strings.
    return done ? "ok" : done.error().code;
  }
};

// A missing unar fails every shard at once, instead of letting rows pass without an oracle.
TEST_P(RarSampleTable, AgreesWithUnar) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  // Shard k takes rows k, k+8, k+16 and so on: with kShards at 8, shard 3 runs rows 3, 11, 19 and
  // onward, and all eight shards together cover each row exactly once.
  for (std::size_t i = GetParam(); i < std::size(kRows); i += kShards) {
    const OracleRow& row = kRows[i];
    // The row's file is attached to every failure in check, naming the sample.
    SCOPED_TRACE(row.file);
    check(row);
  }
}

// Range's end is exclusive, so the parameters are 0 to kShards - 1, one instance per shard.
INSTANTIATE_TEST_SUITE_P(Samples, RarSampleTable, ::testing::Range<std::size_t>(0, kShards));

// A sample added to either folder needs its row.
TEST(RarSampleTableRows, EverySampleHasOneRow) {
  // A multiset keeps duplicates, so a file listed twice in kRows makes the comparison fail just as
  // a missing row does.
  std::multiset<std::string> rows;
  for (const OracleRow& row : kRows) rows.insert(std::string(row.file));
  std::multiset<std::string> samples;
  // Both folders are walked recursively, so samples in subfolders, such as those under
  // rar-more/synthetic, also need rows.
  for (const char* folder : {"rar", "rar-more"}) {
    // Only files ending in ".rar" count, so other files in these folders need no row.
    for (const auto& entry : stdfs::recursive_directory_iterator(kFixtures / folder))
      if (entry.path().extension() == ".rar")
        samples.insert(entry.path().lexically_relative(kFixtures).string());
  }
  // Equal multisets mean each sample on disk has exactly one row and each row names a file that
  // exists.
  EXPECT_EQ(rows, samples);
}

}  // namespace
}  // namespace launcher
