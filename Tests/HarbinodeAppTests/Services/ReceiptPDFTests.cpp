// The receipt page and its files, read back with poppler's tools as a person's viewer would.
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;

// Runs one of poppler's tools and returns its output; the helpers after it build on this to get a
// PDF's information, its flattened text or a PNG of the page. The tests sign a receipt, let
// ReceiptPDF choose the path and write the PDF with its JSON copy, then read both back from disk.
// A tool that fails is recorded as a test failure with its error output, but the run goes on with
// whatever output came. The fixed receipts give known ids, texts and a finish time in 2026, while
// most signing keys are made fresh.
std::string run(const std::string& tool, std::vector<std::string> arguments) {
    ProcessRequest request;
    request.executable = "/usr/bin/" + tool;
    request.arguments = std::move(arguments);
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(60);
    const ProcessResult result = SystemProcessRunner().run(request);
    EXPECT_TRUE(result.succeeded()) << tool << ": " << result.launchError << result.errorOutput;
    return result.output;
}

// Turns the "Name:   value" lines of pdfinfo into a map. Each line is split at its first colon
// only, so a value may hold colons itself: "Keywords: signature:abc" gives the name "Keywords" and
// the value "signature:abc". Lines without a colon are skipped, and a name with nothing after it
// maps to an empty string.
std::map<std::string, std::string> pdfInfo(const std::string& pdf) {
    std::map<std::string, std::string> info;
    std::istringstream lines(run("pdfinfo", {pdf}));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        info[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return info;
}

// pdftotext breaks wrapped lines where the page does: compare with one space for any run of white space.
std::string pageText(const std::string& pdf) {
    std::string flat;
    for (char c : run("pdftotext", {"-enc", "UTF-8", pdf, "-"})) {
        const bool space = c == ' ' || c == '\n' || c == '\f' || c == '\t';
        // White space is dropped at the start and after a space already kept, so "Ran on\n\n
        // Studio" becomes "Ran on Studio". A run at the very end still leaves one space.
        if (space && (flat.empty() || flat.back() == ' ')) continue;
        flat.push_back(space ? ' ' : c);
    }
    return flat;
}

// Kept in the build folder for a person to look at.
std::string renderToArtifact(const std::string& pdf, const std::string& name) {
    const std::string folder = std::string(HARBINODE_BINARY_DIR) + "/test-artifacts";
    std::filesystem::create_directories(folder);
    run("pdftoppm", {"-png", "-r", "96", "-singlefile", pdf, folder + "/" + name});
    return folder + "/" + name + ".png";
}

struct Signed {
    CapabilityApprovalSigner signer{Ed25519PrivateKey::generate()};
};

JobReceipt passedReceipt() {
    std::vector<std::string> detail;
    // Numbers are padded to two digits so that a search for one step cannot match another:
    // "step-1" would also be found in "step-10".
    for (int i = 1; i <= 12; ++i) detail.push_back((i < 10 ? "step-0" : "step-") + std::to_string(i) + " Studio: load 0.4");
    return JobReceipt(*Uuid::parse("1A2B3C4D-0000-4000-8000-0000000000AA"), "Build and test atlas on Studio",
                      "coordinator-mac", "Studio", std::string("0123456789abcdef0123456789abcdef01234567"), true,
                      "Executed 12 tests in Tests/AtlasTests, with 0 failures", detail, 808272005.0, std::nullopt,
                      std::nullopt);
}

// Has no commit and no detail lines, the opposite of the passed receipt, so the page must do
// without the commit row.
JobReceipt failedReceipt() {
    return JobReceipt(*Uuid::parse("9F8E7D6C-0000-4000-8000-0000000000BB"), "Look at Studio's terminal panes",
                      "coordinator-mac", "Studio", std::nullopt, false,
                      "Couldn't reach Studio, so nothing ran. Check that it's on and reachable.", {}, 808272005.0,
                      std::nullopt, std::nullopt);
}

TEST(ReceiptPDF, NamesTheFilesByTheIdPrefix) {
    Signed keys;
    const SignedJobReceipt receipt(passedReceipt(), keys.signer);
    // The name takes the first eight characters of the id, the part before its first dash.
    EXPECT_EQ(ReceiptPDF::url(receipt, "/data"), "/data/receipts/Harbinode-receipt-1A2B3C4D.pdf");
    EXPECT_EQ(ReceiptPDF::jsonCopyPath("/data/receipts/Harbinode-receipt-1A2B3C4D.pdf"),
              "/data/receipts/Harbinode-receipt-1A2B3C4D.json");
}

TEST(ReceiptPDF, APassedReceiptReadsAsOnePageWithItsInformation) {
    ScratchFolder scratch;
    const std::string data = scratch.file("home/.harbinode");  // nothing exists yet
    Signed keys;
    const SignedJobReceipt receipt(passedReceipt(), keys.signer);
    const std::string pdf = ReceiptPDF::url(receipt, data);
    // Has to make both missing parent folders and the receipts folder on the way to the file.
    ReceiptPDF::write(receipt, pdf);
    ASSERT_TRUE(std::filesystem::exists(pdf));

    const auto info = pdfInfo(pdf);
    // at() throws when pdfinfo gave no such line, so missing information fails the test too.
    EXPECT_EQ(info.at("Pages"), "1");
    // Sixteen characters reach just past the opening bracket, which checks the size in points
    // without depending on the rest of the paper name.
    EXPECT_EQ(info.at("Page size").substr(0, 16), "612 x 792 pts (l");
    EXPECT_EQ(info.at("Title"), "Build and test atlas on Studio");
    EXPECT_EQ(info.at("Creator"), "Harbinode");
    EXPECT_EQ(info.at("Subject"), "Passed");
    // The signature and the signer's public key also travel in the document information, in
    // base64, where a program can read them without parsing the page.
    EXPECT_EQ(info.at("Keywords"), "signature:" + base64Encode(receipt.signature()) +
                                       ", signer:" + base64Encode(receipt.signerPublicKey()));

    const std::string text = pageText(pdf);
    for (const std::string& expected :
         {std::string("Harbinode receipt"), std::string("PASSED"), std::string("Build and test atlas on Studio"),
          std::string("Asked by"), std::string("coordinator-mac"), std::string("Ran on"), std::string("Studio"),
          std::string("Commit"), std::string("0123456789abcdef0123456789abcdef01234567"), std::string("Finished"),
          std::string("2026"), std::string("Result"),
          std::string("Executed 12 tests in Tests/AtlasTests, with 0 failures"),
          "Signed by the owner's approval key \u00B7 " + receipt.signerFingerprint(),
          std::string("Signature checks out for the details above."), base64Encode(receipt.signature()),
          std::string("Not in this receipt: credentials, Keychain values, cookies, raw transcripts, tokens.")})
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    // The receipt has twelve detail lines: the first eight must be on the page and the last four
    // must not.
    for (int i = 1; i <= 8; ++i) EXPECT_NE(text.find("step-0" + std::to_string(i)), std::string::npos) << i;
    for (const char* hidden : {"step-09", "step-10", "step-11", "step-12"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;  // eight detail lines at most

    const std::string png = renderToArtifact(pdf, "receipt-passed");
    // A rough floor that catches a nearly blank render; the look of the page is left to whoever
    // opens the picture.
    EXPECT_GT(std::filesystem::file_size(png), 5000u);
}

TEST(ReceiptPDF, IdsCommitsKeysAndTheFingerprintReadBackAsWritten) {
    // "ff", "fi" and "fl" become single ligature glyphs in the system font (DejaVu Sans): a fingerprint, id or
    // commit copied or searched from the page must be the very text that was written.
    const JobReceipt receipt(*Uuid::parse("1A2B3C4D-0000-4000-8000-0000000000AA"), "Build and test atlas on Studio",
                             "office-flat-mac", "Studio", std::string("ffee0123456789abcdef0123456789abcdefff01"), true,
                             "Executed 12 tests, with 0 failures", {}, 808272005.0, std::nullopt, std::nullopt);
    // The fingerprint depends on the key, so keys are tried until one gives a fingerprint
    // containing "ff". Fixed seeds make the search pick the same key on each run. It stops at 255
    // because a seed fills single bytes, and 256 would wrap to 0.
    std::optional<SignedJobReceipt> signed_;
    for (unsigned seed = 1; seed < 256 && !signed_; ++seed) {
        SignedJobReceipt candidate(receipt, CapabilityApprovalSigner{Ed25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed)))});
        if (candidate.signerFingerprint().find("ff") != std::string::npos) signed_ = candidate;
    }
    // Without such a key the fingerprint would not exercise the ligature, and signed_ would be
    // empty when used below.
    ASSERT_TRUE(signed_);

    ScratchFolder scratch;
    const std::string pdf = ReceiptPDF::url(*signed_, scratch.path());
    ReceiptPDF::write(*signed_, pdf);
    const std::string text = pageText(pdf);
    for (const std::string& expected :
         {std::string("office-flat-mac"), std::string("ffee0123456789abcdef0123456789abcdefff01"),
          "Signed by the owner's approval key \u00B7 " + signed_->signerFingerprint(), base64Encode(signed_->signature())})
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    // These are the code points for ff, fi, fl, ffi and ffl. Finding one means the page gave back
    // a ligature character in place of the separate letters.
    for (const char* ligature : {"\uFB00", "\uFB01", "\uFB02", "\uFB03", "\uFB04"})
        EXPECT_EQ(text.find(ligature), std::string::npos) << text;
}

TEST(ReceiptPDF, TheJsonCopyFollowsThePdfAndDecodesBack) {
    ScratchFolder scratch;
    Signed keys;
    const SignedJobReceipt receipt(passedReceipt(), keys.signer);
    const std::string pdf = ReceiptPDF::url(receipt, scratch.path());
    ReceiptPDF::write(receipt, pdf);
    const std::string json = readWholeFile(ReceiptPDF::jsonCopyPath(pdf));

    // The finish time is a whole number of seconds, so a date written as text can bring it back
    // exactly and the receipts can compare equal.
    EXPECT_EQ(SignedJobReceipt::fromJson(parseJson(json), DateForm::iso8601), receipt);
    // Compares positions in the text, since a parsed object would not show the order in which the
    // keys were written.
    EXPECT_LT(json.find("\"receipt\""), json.find("\"signature\""));
    EXPECT_LT(json.find("\"signature\""), json.find("\"signerPublicKey\""));
    // The file holds a backslash before the slash, as in Tests\/AtlasTests; JSON allows this and a
    // parser reads it back as a plain slash.
    EXPECT_NE(json.find("Tests\\/AtlasTests"), std::string::npos);
    EXPECT_NE(json.find("\"finishedAt\" : \"2026-"), std::string::npos);
    EXPECT_EQ(json.find("agentRequestID"), std::string::npos);  // absent, not null

    // Writing again replaces both files.
    ReceiptPDF::write(receipt, pdf);
    // The exact listing also shows that neither write left a temporary file in the folder.
    EXPECT_EQ(testing::folderEntries(scratch.file("receipts")),
              (std::vector<std::string>{"Harbinode-receipt-1A2B3C4D.json", "Harbinode-receipt-1A2B3C4D.pdf"}));
}

TEST(ReceiptPDF, AFailedAlteredReceiptSaysSo) {
    ScratchFolder scratch;
    Signed keys;
    const SignedJobReceipt original(failedReceipt(), keys.signer);
    // The message was changed after signing.
    const JobReceipt& signedReceipt = original.receipt();
    // Carries the original key and signature over a changed message, so the signature no longer
    // fits the content.
    const SignedJobReceipt tampered(
        JobReceipt(signedReceipt.id(), signedReceipt.title(), signedReceipt.sourceMacID(), signedReceipt.targetMacName(),
                   std::nullopt, false, "All good", {}, signedReceipt.finishedAt(), std::nullopt, std::nullopt),
        original.signerPublicKey(), original.signature());
    ASSERT_FALSE(tampered.isValid());
    const std::string pdf = ReceiptPDF::url(tampered, scratch.path());
    ReceiptPDF::write(tampered, pdf);

    // The subject follows the receipt's own outcome, not the state of its signature. An altered
    // receipt is still written, and the warning on the page is what tells the reader.
    EXPECT_EQ(pdfInfo(pdf).at("Subject"), "Failed");
    const std::string text = pageText(pdf);
    EXPECT_NE(text.find("FAILED"), std::string::npos);
    EXPECT_NE(text.find("Signature does not match: this receipt was changed after it was signed. Don't rely on it."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Commit"), std::string::npos);  // no commit, no row
    EXPECT_NE(text.find("Result"), std::string::npos);
    renderToArtifact(pdf, "receipt-failed-altered");
}

TEST(ReceiptPDF, LongTextsStayOnTheOnePage) {
    ScratchFolder scratch;
    Signed keys;
    // Two thousand letters without a space offer no place to break between words, unlike the
    // message below, which is 1500 characters of short words.
    const std::string longWords(2000, 'x');
    std::string longMessage;
    for (int i = 0; i < 300; ++i) longMessage += "word ";
    // The title, target name, commit, message and twenty detail lines are all too long at once, so
    // cutting only some of them would not be enough to hold the page.
    const SignedJobReceipt receipt(
        JobReceipt(Uuid::random(), "A title " + longWords, "coordinator-mac", longWords, std::string(longWords), false,
                   longMessage, std::vector<std::string>(20, longWords), 808272005.0, std::nullopt, std::nullopt),
        keys.signer);
    const std::string pdf = ReceiptPDF::url(receipt, scratch.path());
    ReceiptPDF::write(receipt, pdf);
    EXPECT_EQ(pdfInfo(pdf).at("Pages"), "1");
    const std::string text = pageText(pdf);
    EXPECT_NE(text.find("Not in this receipt"), std::string::npos);  // the footer is still on the page
    renderToArtifact(pdf, "receipt-long-texts");
}

TEST(ReceiptPDF, FailuresWriteNothingAfterThem) {
    ScratchFolder scratch;
    Signed keys;
    const SignedJobReceipt receipt(passedReceipt(), keys.signer);

    // The receipts folder cannot be made: nothing is written.
    testing::writeWholeFile(scratch.file("receipts"), "a file in the way");
    // A plain file already has the name the folder needs, so the write fails before there is
    // anywhere to put the PDF.
    EXPECT_THROW(ReceiptPDF::write(receipt, ReceiptPDF::url(receipt, scratch.path())), FileError);

    // The JSON copy cannot be written: the PDF stays.
    const std::string data = scratch.file("data");
    const std::string pdf = ReceiptPDF::url(receipt, data);
    // A folder with something in it sits at the JSON path, so no file can be written or renamed
    // over it. Making it also makes the receipts folder, which leaves the PDF's own path free.
    std::filesystem::create_directories(ReceiptPDF::jsonCopyPath(pdf) + "/in-the-way");
    EXPECT_THROW(ReceiptPDF::write(receipt, pdf), FileError);
    // The PDF is written before its JSON copy, so a caller that catches the error may still find a
    // complete PDF without a copy beside it.
    EXPECT_TRUE(std::filesystem::is_regular_file(pdf));
}

}  // namespace
}  // namespace harbinode
