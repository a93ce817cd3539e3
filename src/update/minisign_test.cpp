/*
 * Checks signature and key parsing, the version field and the whole acceptance rule against
 * signatures made in the test itself and, where installed, by the minisign tool. Most verification
 * cases go through check, which builds a policy from a test key and calls verify_release_package
 * on the shared kPackage bytes. The forgery table compares exact error texts, so it also fixes the
 * order in which the checks refuse a package. The parsing tests start from a good signature and
 * damage one part at a time.
 */
#include "update/minisign.h"
#include "update/signed_release.h"
#include "update/testing/signer.h"
#include "update/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass the environment
// on to the tool.
extern char** environ;

namespace kr::update {
namespace {

using testing::base64;
using testing::make_test_key;
using testing::SigForm;
using testing::sign_file;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The code under test only verifies these bytes and does not unpack them, so they need not be a
// real archive.
const std::vector<std::uint8_t> kPackage = bytes("pretend this is a tar.gz of the install tree");

// Parameter order matters here: the signature and the announced version are both strings, so
// swapping them would still compile. The defaults describe the ordinary case of a required version
// that matches.
Result<void> check(const testing::TestKey& trusted, std::string_view signature,
                   std::span<const std::uint8_t> package, std::string_view announced = "0.2.0",
                   bool require_version = true) {
    return verify_release_package(SignaturePolicy{trusted.pubkey_setting(), require_version}, announced,
                                  signature, package);
}

TEST(MinisignKey, BuildSettingFormIs152Characters) {
    // A bare key line is 42 bytes, or 56 characters of base64. 152 characters hold up to 114
    // bytes, enough for the comment line as well.
    EXPECT_EQ(make_test_key().pubkey_setting().size(), 152u);
}

// Every way a signature can be wrong must refuse the package with its own text, in both signature forms.
TEST(VerifyReleasePackage, RefusesEveryForgeryAndAcceptsOnlyTheGenuineOne) {
    auto key = make_test_key();
    auto other = make_test_key();
    auto same_id_other = make_test_key();
    same_id_other.key_id = key.key_id; // a forger copying the key id still cannot sign
    auto tampered = kPackage;
    // Flips one bit and keeps the length, so only the signature check can notice the change.
    tampered[3] ^= 1;

    struct Case {
        const char* name;
        std::string signature;
        std::vector<std::uint8_t> package;
        std::string announced;
        std::optional<std::string> error; // nothing: accepted
    };
    // Both forms must give the same verdict and the same text for every row, which is why the
    // table is rebuilt inside the loop.
    for (SigForm form : {SigForm::Plain, SigForm::Prehashed}) {
        std::string good =
            sign_file(key, kPackage, "timestamp:1700000000\tfile:p.tar.gz\tversion:0.2.0", form);
        std::string tampered_comment = good;
        // Both strings are 13 characters long and only the last digit differs. The row using this
        // comment announces 0.2.1 to match the edit, so the version comparison could not refuse it
        // and the global signature has to.
        tampered_comment.replace(tampered_comment.find("version:0.2.0"), 13, "version:0.2.1");
        // Each refused row is valid up to the check it aims at. The row announcing 0.1.19, for
        // instance, carries a genuine signature over the unchanged package and fails only when the
        // versions are compared.
        const Case cases[] = {
            {"genuine", good, kPackage, "0.2.0", std::nullopt},
            {"genuine, base64 as in a manifest", base64(good), kPackage, "0.2.0", std::nullopt},
            {"tampered package", good, tampered, "0.2.0", kBadSignature},
            {"another key", sign_file(other, kPackage, "version:0.2.0", form), kPackage, "0.2.0", kWrongKey},
            {"another key with a copied key id", sign_file(same_id_other, kPackage, "version:0.2.0", form),
             kPackage, "0.2.0", kBadSignature},
            {"trusted comment edited after signing", tampered_comment, kPackage, "0.2.1", kBadTrustedComment},
            {"signed for another version", sign_file(key, kPackage, "timestamp:1\tversion:0.2.0", form),
             kPackage, "0.1.19",
             "The update was signed for version 0.2.0 but the update endpoint announced version 0.1.19. The "
             "endpoint "
             "response may have been tampered with to force installing a different release."},
            {"no version in the signature", sign_file(key, kPackage, "timestamp:1\tfile:p.tar.gz", form),
             kPackage, "0.2.0",
             "The update signature does not specify the version it was signed for, which "
             "`requireSignedVersion` "
             "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        };
        for (const auto& c : cases) {
            auto r = check(key, c.signature, c.package, c.announced);
            if (!c.error) {
                // The streamed message is evaluated only when the expectation fails, so error() is
                // not called on a successful result.
                EXPECT_TRUE(r) << c.name << ": " << r.error();
            } else {
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error(), *c.error) << c.name;
            }
        }
    }
}

TEST(VerifyReleasePackage, WithoutTheVersionDemandAnUnversionedSignaturePasses) {
    auto key = make_test_key();
    // The comment has a timestamp but no version field, which is refused under the default policy.
    auto sig = sign_file(key, kPackage, "timestamp:1");
    EXPECT_TRUE(check(key, sig, kPackage, "0.2.0", /*require_version=*/false));
    // The signature itself is still checked.
    auto tampered = kPackage;
    tampered[0] ^= 1;
    EXPECT_FALSE(check(key, sig, tampered, "0.2.0", false));
}

TEST(MinisignParse, RejectsMalformedSignaturesWithoutCrashing) {
    auto key = make_test_key();
    std::string good = sign_file(key, kPackage, "version:0.2.0");
    // getline removes the newlines, so the damaged variants below put them back by hand.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(good);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }();
    // The damaged lines are still valid base64 where possible, so that the length checks are
    // reached. 40 characters of the signature line decode to 30 bytes instead of 74, and the
    // global signature without its first 4 characters gives 61 bytes instead of 64. The replaced
    // algorithm prefix keeps the length, leaving the algorithm test to refuse it.
    const std::string bad[] = {
        "",
        "not base64 at all!",
        base64(std::string_view("hello")),
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", // no global signature
        lines[0] + "\n" + lines[1] + "\nuntrusted: x\n" + lines[3] + "\n",
        lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3] + "\n",
        lines[0] + "\nRVh" + lines[1].substr(3) + "\n" + lines[2] + "\n" + lines[3] +
            "\n", // unknown algorithm
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(parse_minisign_signature(text)) << text;
}

TEST(MinisignParse, AcceptsCrLfAndTheBareKeyLine) {
    auto key = make_test_key();
    std::string sig = sign_file(key, kPackage, "version:0.2.0");
    std::string crlf;
    // Rewrites every line ending as a Windows editor would.
    for (char c : sig)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto parsed = parse_minisign_signature(crlf);
    ASSERT_TRUE(parsed) << parsed.error();
    // A carriage return left in the comment would also break the global signature, which was made
    // without it.
    EXPECT_EQ(parsed->trusted_comment, "version:0.2.0");

    // The setting form must give back both parts of the key it was built from.
    auto file = parse_minisign_key(key.pubkey_setting());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->public_key, key.public_key);
    EXPECT_EQ(file->key_id, key.key_id);
}

TEST(MinisignParse, RejectsKeysThatAreNotMinisignKeys) {
    // These fail at different steps: "RWQ" takes the bare-key branch but is too short to be a key,
    // while "one line only" decodes well and then lacks the second line.
    const std::string bad[] = {"", "RWQ", base64(std::string_view("untrusted comment: x\nRWQAAAA\n")),
                               base64(std::string_view("one line only")), "////"};
    for (const auto& text : bad)
        EXPECT_FALSE(parse_minisign_key(text)) << text;
}

TEST(SignedVersion, ReadsOnlyTheVersionField) {
    struct Case {
        const char* comment;
        const char* version;
    };
    // A missing field and an empty value both read as an empty string, which
    // verify_release_package refuses when a version is required.
    const Case cases[] = {
        {"timestamp:1700000000\tfile:a.tar.gz\tversion:0.2.0", "0.2.0"},
        {"version:1.0.0-rc.1", "1.0.0-rc.1"},
        {"timestamp:1 version:0.3.0 hashed", "0.3.0"},
        {"timestamp:1\tfile:version:9.9.9.tar.gz", ""}, // "version:" inside another field is no version
        {"timestamp:1\thashed", ""},
        {"", ""},
        {"version:", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signed_version_of(c.comment), c.version) << c.comment;
}

// Releases are signed with the minisign tool; its files must verify here. Skipped where it is not installed.
TEST(MinisignInterop, SignaturesMadeByTheMinisignToolVerify) {
    if (!std::filesystem::exists("/usr/bin/minisign"))
        GTEST_SKIP() << "minisign is not installed";
    testing::TempDir dir;
    // The arguments are taken by value, so the pointers collected in argv are writable and stay
    // valid until the child has been waited for.
    auto run = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // The argument array must end with a null pointer.
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the tool's standard output and error to /dev/null to keep them out of the test
        // log.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid, "/usr/bin/minisign", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        // posix_spawn returns an error number on failure, and then there is no child to wait for.
        if (rc == 0)
            waitpid(pid, &status, 0);
        return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    auto pub = (dir.path() / "k.pub").string(), sec = (dir.path() / "k.key").string();
    auto pkg = (dir.path() / "p.tar.gz").string();
    // -G makes a key pair and -W leaves the secret key without a password, so the tool does not
    // stop to ask for one.
    ASSERT_TRUE(run({"minisign", "-G", "-W", "-p", pub, "-s", sec}));
    // The temporary stream is closed at the end of this statement, so the package is complete on
    // disk before the tool signs it.
    std::ofstream(pkg, std::ios::binary)
        .write(reinterpret_cast<const char*>(kPackage.data()), static_cast<std::streamsize>(kPackage.size()));
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string pubkey = base64(slurp(pub));
    // The -l option selects the legacy form, which signs the file directly; without it the tool
    // signs the hash. The second pass replaces the .minisig file of the first.
    for (bool legacy : {false, true}) {
        std::vector<std::string> args = {"minisign", "-S", "-s", sec,
                                         "-m",       pkg,  "-t", "timestamp:1\tversion:0.2.0"};
        if (legacy)
            args.push_back("-l");
        ASSERT_TRUE(run(args));
        // The signature goes in as base64 here and as plain file text in the tampered check below,
        // so both ways of unwrapping meet real tool output.
        auto r = verify_release_package(SignaturePolicy{pubkey, true}, "0.2.0",
                                        base64(slurp(pkg + ".minisig")), kPackage);
        EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
        auto tampered = kPackage;
        tampered.back() ^= 1;
        EXPECT_FALSE(verify_release_package(SignaturePolicy{pubkey, true}, "0.2.0", slurp(pkg + ".minisig"),
                                            tampered));
    }
}

} // namespace
} // namespace kr::update
