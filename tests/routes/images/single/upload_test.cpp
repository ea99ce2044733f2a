// Uploads through the real server: the form streamed to disk by the listener, the file kept in the
// watched folder under a clean unused name, and the import recording that lasting path.

#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::testing {
namespace {

// form() writes this into the body and post() names it in the header. The two must agree, or the
// server finds no part at all.
constexpr std::string_view kBoundary = "mirrowdale-test-boundary";

// The third argument decides the kind of part: {"auto_tag", "true"} is a text field, while
// {"file", bytes, "a.png"} also gets a filename and a content type.
struct Part {
    Part(std::string n, std::string c, std::optional<std::string> f = std::nullopt)
        : name(std::move(n)), content(std::move(c)), filename(std::move(f)) {}
    std::string name;
    std::string content;
    std::optional<std::string> filename;
};

// Builds the raw multipart body. One text part gives "--boundary", its header line, a blank line,
// the content, and then "--boundary--" to close the form. Names and filenames go in unescaped, so
// a double quote in one would break the header.
std::string form(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, part.name);
        if (part.filename) body += fmt::format("; filename=\"{}\"", *part.filename);
        body += "\r\n";
        if (part.filename) body += "Content-Type: application/octet-stream\r\n";
        // The first line break makes the blank line that ends the part's headers. The last one
        // belongs to the next delimiter, so the stored file has exactly the bytes of content.
        body += "\r\n" + part.content + "\r\n";
    }
    return body + fmt::format("--{}--\r\n", kBoundary);
}

class Upload : public ::testing::Test {
protected:
    // The picture is made in the scratch folder, not in the watched one. The inbox therefore
    // starts empty, which the is_empty checks below rely on.
    void SetUp() override {
        dir = lib.add_directory("inbox");
        make_picture(source, "testsrc=size=300x200");
        bytes = read_file(source);
    }
    // An empty content_type stands for the multipart header with kBoundary; a caller passes its
    // own to send something that is not a form.
    HttpReply post(const std::string& body, std::string content_type = "") {
        if (content_type.empty()) content_type = fmt::format("multipart/form-data; boundary={}", kBoundary);
        return http_call(server.port(), make_call("POST", "/api/images/upload", {{"content-type", content_type}}, body));
    }
    // An image can have more than one image_files row, so the highest id is put first.
    std::string recorded_path(std::int64_t image_id) {
        return lib.text(dir, fmt::format("SELECT original_path FROM image_files WHERE image_id = {} ORDER BY id DESC", image_id));
    }

    // Order matters here: lib is built from the server's state and source from scratch, and
    // destruction runs the other way round, so lib goes before the server it refers to.
    RunningServer server;
    MediaLibrary lib{server.state()};
    TempDir scratch{"mirrowdale-upload-src"};
    std::filesystem::path source = scratch / "photo.png";
    std::int64_t dir = 0;
    std::string bytes;
};

TEST_F(Upload, TheFileIsKeptAtTheRecordedPath) {
    // No directory_id is sent, so the upload must settle on the only watched folder by itself.
    auto reply = post(form({{"file", bytes, "../../etc/photo.PNG"}, {"auto_tag", "true"}}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto answer = reply_json(reply);
    EXPECT_EQ(answer["status"], "imported");
    EXPECT_EQ(answer["directory_id"], dir);
    auto path = std::filesystem::path(recorded_path(answer["image_id"]));
    // Only "photo.PNG" is left of "../../etc/photo.PNG", with its case kept. The folder is made
    // canonical because the recorded path has its symlinks resolved.
    EXPECT_EQ(path, std::filesystem::canonical(lib.folder("inbox")) / "photo.PNG") << "cleaned to its last component";
    EXPECT_EQ(read_file(path), bytes);

    auto conn = lib.library().pool.get();
    ASSERT_TRUE(conn);
    // The payload is compared as text, so the key order counts. Doubled braces are fmt escapes:
    // directory 1 and image 2 give {"directory_id":1,"image_id":2}.
    EXPECT_EQ(conn->get().query_text("SELECT payload FROM task_queue WHERE task_type = 'tag' AND priority = 0").value_or(""),
              fmt::format(R"({{"directory_id":{},"image_id":{}}})", dir, answer["image_id"].get<std::int64_t>()));

    // The same name again never replaces the first file; the content is a duplicate.
    auto again = reply_json(post(form({{"file", bytes, "photo.PNG"}, {"auto_tag", "true"}})));
    EXPECT_EQ(again["status"], "duplicate");
    EXPECT_EQ(again["image_id"], answer["image_id"]);
    // The second upload is kept although its content is a duplicate, with the number placed before
    // the extension.
    EXPECT_TRUE(std::filesystem::exists(lib.folder("inbox") / "photo (1).PNG"));
    EXPECT_EQ(read_file(path), bytes);
    // Still one task: the duplicate asked for auto_tag too but queued nothing. A failed query
    // gives -1, which cannot pass for a count.
    EXPECT_EQ(conn->get().query_int64("SELECT COUNT(*) FROM task_queue").value_or(-1), 1);

    for (auto& entry : std::filesystem::directory_iterator(lib.folder("inbox")))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary file is left: " << entry.path();
}

TEST_F(Upload, AFileLargerThanTheOldLimitIsStreamedThrough) {
    // Three MiB after the picture's own bytes: still a valid PNG for the decoder.
    std::string big = bytes + std::string(3 * 1024 * 1024, '\0');
    // Here directory_id comes before the file; the second case in Refusals sends it after.
    auto reply = post(form({{"directory_id", std::to_string(dir)}, {"file", big, "big.png"}}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto answer = reply_json(reply);
    ASSERT_NE(answer["status"], "error") << answer;
    // Equal sizes show that the zero bytes at the end were neither cut off nor taken for the end
    // of the file.
    EXPECT_EQ(std::filesystem::file_size(recorded_path(answer["image_id"])), big.size());
}

TEST_F(Upload, Refusals) {
    struct Case {
        std::string body;
        std::string content_type;
        unsigned status;
        std::string detail;
    };
    // In the second case the unknown directory is named only after the whole file has gone by, so
    // the refusal also has to clear away what was received. The last case has complete part
    // headers but no closing delimiter.
    const std::vector<Case> cases = {
        {form({{"directory_id", std::to_string(dir)}}), "", 400, "Missing file field"},
        {form({{"file", bytes, "x.png"}, {"directory_id", "999"}}), "", 400, "Directory 999 does not exist"},
        {"--nothing", "", 400, "Multipart error: no multipart boundary was found"},
        {fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nabc", kBoundary), "",
         400, "Failed to read file: the form ends inside a part"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.body, c.content_type);
        // Cut to 80 characters because some bodies hold a whole picture.
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(detail_of(reply), c.detail) << c.body.substr(0, 80);
    }
    // Kept out of the table because this answer is plain text, not JSON with a detail.
    auto plain = post("x", "text/plain");
    EXPECT_EQ(plain.status, 400u);
    EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");
    // Asking about directory 999 must not create a database for it.
    EXPECT_FALSE(std::filesystem::exists(lib.library().directory_dbs.directories_folder() / "999.db"));
    EXPECT_TRUE(std::filesystem::is_empty(lib.folder("inbox")));
}

TEST_F(Upload, OnlyTheMediaTheLibraryImportsIsKept) {
    // By name and by content: a page with script, whatever it is called, is never stored in a
    // watched folder, where the server would hand it back from the interface's own origin.
    const std::string script = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
    struct Case {
        std::string filename;
        std::string content;
        std::string detail;
    };
    // The name is judged first: "noextension" holds a real PNG and is still refused, reported as
    // ".bin". With an accepted extension the content must match it, so PNG bytes named x.jpg fail,
    // as does an empty file.
    const std::vector<Case> cases = {
        {"x.svg", script,
         "Unsupported file type \".svg\": only the image and video types the library imports can be uploaded"},
        {"x.html", "<script>alert(1)</script>",
         "Unsupported file type \".html\": only the image and video types the library imports can be uploaded"},
        {"noextension", bytes,
         "Unsupported file type \".bin\": only the image and video types the library imports can be uploaded"},
        {"x.png", script, "File content is not a .png file"},
        {"x.jpg", bytes, "File content is not a .jpg file"},
        {"x.webp", "", "File content is not a .webp file"},
        {"x.gif", "GIF8", "File content is not a .gif file"},
        {"x.webp", "RIFF\x10\0\0\0AVI LIST", "File content is not a .webp file"},
        {"x.mp4", std::string("\x1a\x45\xdf\xa3", 4) + "matroska", "File content is not a .mp4 file"},
    };
    for (const auto& c : cases) {
        auto reply = post(form({{"file", c.content, c.filename}}));
        EXPECT_EQ(reply.status, 400u) << c.filename;
        EXPECT_EQ(detail_of(reply), c.detail) << c.filename;
    }
    // Checked before the upload below, which does leave a file in the inbox.
    EXPECT_TRUE(std::filesystem::is_empty(lib.folder("inbox")));
    // The extension is compared without regard to case, and a file of its kind goes through.
    auto png = post(form({{"file", bytes, "SHOUTING.PNG"}}));
    EXPECT_EQ(png.status, 200u) << png.body;
    EXPECT_EQ(reply_json(png)["status"], "imported") << png.body;
}

TEST_F(Upload, AFailedImportLeavesNoFileBehind) {
    // The trigger makes the insert into images fail, so a valid picture passes the type checks and
    // the failure comes from the import itself, after the file has been received.
    lib.exec(dir, "CREATE TRIGGER refuse BEFORE INSERT ON images BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    auto reply = post(form({{"file", bytes, "photo.png"}}));
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_NE(detail_of(reply).find("forced failure"), std::string::npos) << reply.body;
    EXPECT_TRUE(std::filesystem::is_empty(lib.folder("inbox")));
}

}  // namespace
}  // namespace mirrowdale::testing
