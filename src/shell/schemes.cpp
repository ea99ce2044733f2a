// The two schemes of the webview. The app scheme serves the embedded web interface under its
// content-security policy; the asset scheme serves local files of the granted folders, with byte
// ranges so that video elements can seek. Both are registered secure and CORS-enabled.

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/gtk_shell_impl.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

// Log target for this file's warnings, such as a refused asset path.
constexpr const char* kSchemesLogTarget = "mirrowdale_lib::shell::schemes";
// One ranged answer holds at most this much of a file; players ask again for the rest.
constexpr std::uint64_t kMaxRangeBytes = 4 * 1024 * 1024;

// Sends a complete in-memory answer for both schemes. The stream keeps its own reference to
// `body`, so the caller still has to unref it; `headers`, when given, pass to the response and
// must not be used or freed by the caller afterwards.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
            const std::string& content_type, SoupMessageHeaders* headers) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // With headers of its own a response takes its type from them, so they carry it too: without
    // it stylesheets are refused under nosniff.
    if (headers != nullptr) {
        // `replace` rather than `append`, so the answer carries one Content-Type even if the
        // caller had already set one.
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    // WebKit takes the references it needs here, so the two unrefs below drop just the ones made
    // in this function.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& text) {
    // The bytes are copied, so `text` may be a temporary, such as the string built from a literal
    // by the callers.
    GBytes* body = g_bytes_new(text.data(), text.size());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Lets a page of the app origin read the error answer too, since an asset request crosses from
    // one scheme to the other.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", config::kAppOrigin);
    finish(request, status, reason, body, "text/plain", headers);
    g_bytes_unref(body);
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The slash belongs to the comparison: without it, a host that merely begins with the app
    // origin's text would match as well. The bare origin, with no path at all, is accepted
    // separately.
    if (!uri.starts_with(std::string(config::kAppOrigin) + "/") && uri != config::kAppOrigin) {
        finish_text(request, 404, "Not Found", "not found");
        return;
    }
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto asset = shell->context().assets->serve(path != nullptr ? path : "/");
    if (!asset) {
        finish_text(request, 404, "Not Found", "not found");
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The policy depends on the document, because the hashes are looked up by the path of the
    // asset actually served. Other content types get no policy header.
    if (asset->content_type == "text/html") {
        auto policy = config::content_security_policy_with(shell->context().assets->hashes(asset->path));
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The bytes move into a heap string that the GBytes then owns, which avoids copying the asset.
    // The free function deletes it when the last reference goes, possibly after this function has
    // returned.
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    finish(request, 200, "OK", body, asset->content_type, headers);
    g_bytes_unref(body);
}

// The part of a file one ranged answer carries, read off the GUI thread.
struct RangeRead {
    std::string path;
    // First byte to read, counted from the start of the file.
    std::uint64_t offset = 0;
    // Bytes asked for; the read may deliver fewer.
    std::uint64_t length = 0;
    // Size of the whole file when the request came in, needed for the total in Content-Range.
    std::uint64_t size = 0;
    std::string content_type;
};

// Runs on a worker thread, so it touches the job alone and leaves the WebKit request to
// range_read_done. The result or the error travels back through the task.
void read_range_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<RangeRead*>(data);
    int fd = ::open(job->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "cannot open the file");
        return;
    }
    // g_malloc gives null for zero bytes, so an empty job still allocates one byte.
    auto* buffer = static_cast<char*>(g_malloc(job->length > 0 ? job->length : 1));
    std::uint64_t done = 0;
    // pread may return less than asked, so the loop goes on from `done`. An interrupted call is
    // repeated; end of file or another error ends the loop with what has been read so far.
    while (done < job->length) {
        auto n = ::pread(fd, buffer + done, job->length - done, static_cast<off_t>(job->offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // The GBytes takes over the buffer, which therefore must come from g_malloc. The destroy
    // function covers a result that nobody collects.
    g_task_return_pointer(task, g_bytes_new_take(buffer, done), reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

// Back on the context that started the task, this turns the read into a 206 answer. It owns the
// request reference taken in serve_asset and must release it on each way out.
void range_read_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(data);
    // The job still belongs to the task, which stays alive during this callback, so it is not
    // deleted here.
    auto* job = static_cast<RangeRead*>(g_task_get_task_data(G_TASK(result)));
    GError* error = nullptr;
    auto* body = static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), &error));
    if (body == nullptr) {
        finish_text(request, 404, "Not Found", error != nullptr ? error->message : "not found");
        if (error != nullptr) g_error_free(error);
        g_object_unref(request);
        return;
    }
    // Counted from the bytes really read, not from `job->length`, so the header matches the body
    // if the file has shrunk meanwhile.
    const auto length = g_bytes_get_size(body);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", config::kAppOrigin);
    // The end position is inclusive: 50 bytes from offset 100 of a 1000-byte file give "bytes
    // 100-149/1000".
    auto range = fmt::format("bytes {}-{}/{}", job->offset, job->offset + (length > 0 ? length - 1 : 0), job->size);
    soup_message_headers_append(headers, "Content-Range", range.c_str());
    finish(request, 206, "Partial Content", body, job->content_type, headers);
    g_bytes_unref(body);
    g_object_unref(request);
}

// Turns the URI into a path, has the asset scope decide on it, then answers in one of three ways:
// 416 without content, a 206 read on a worker thread, or the whole file as a stream.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(config::kAssetScheme) + "://localhost/";
    if (!uri.starts_with(prefix)) {
        finish_text(request, 404, "Not Found", "not found");
        return;
    }
    auto encoded = std::string_view(uri).substr(prefix.size());
    // Query and fragment are cut before decoding, so an encoded mark in a file name survives:
    // "a%23b.mp4?t=1" becomes "a%23b.mp4" and then "a#b.mp4".
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    auto decoded = shell_logic::percent_decode(encoded);
    if (!decoded) {
        finish_text(request, 400, "Bad Request", "malformed asset path");
        return;
    }
    // Pages may encode the leading slash or leave it out; "home/a.mp4" and "%2Fhome%2Fa.mp4" both
    // become "/home/a.mp4".
    std::string requested = decoded->starts_with("/") ? *decoded : "/" + *decoded;
    // The scope judges the decoded path, and everything below uses the path it returns rather than
    // `requested`.
    auto file = shell->asset_scope().resolve(requested);
    if (!file) {
        util::log::warn(kSchemesLogTarget, "[AssetScope] refused {}: {}", requested, file.error());
        finish_text(request, 403, "Forbidden", file.error());
        return;
    }
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) {
        finish_text(request, 404, "Not Found", "not found");
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string content_type(config::content_type_for(file->string()));
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    auto range = shell_logic::parse_range(range_header != nullptr ? range_header : "", size, kMaxRangeBytes);

    if (range.result == shell_logic::RangeResult::Unsatisfiable) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        auto text = fmt::format("bytes */{}", size);
        soup_message_headers_append(headers, "Content-Range", text.c_str());
        GBytes* empty = g_bytes_new(nullptr, 0);
        finish(request, 416, "Range Not Satisfiable", empty, content_type, headers);
        g_bytes_unref(empty);
        return;
    }
    if (range.result == shell_logic::RangeResult::Partial) {
        auto* job = new RangeRead{file->string(), range.range.first, range.range.length(), size, content_type};
        // The extra reference keeps the request alive until range_read_done has answered it.
        GTask* task = g_task_new(nullptr, nullptr, range_read_done, g_object_ref(request));
        g_task_set_task_data(task, job, [](gpointer j) { delete static_cast<RangeRead*>(j); });
        g_task_run_in_thread(task, read_range_in_thread);
        // The running task holds its own reference, so this one can go at once.
        g_object_unref(task);
        return;
    }
    // The whole file streams from disk; WebKit reads it asynchronously.
    GFile* gfile = g_file_new_for_path(file->c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
    g_object_unref(gfile);
    if (stream == nullptr) {
        finish_text(request, 404, "Not Found", error != nullptr ? error->message : "not found");
        if (error != nullptr) g_error_free(error);
        return;
    }
    // The stream bypasses `finish`, so status, type and headers are set here by hand, including
    // Content-Type among the headers for the same reason as there.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", config::kAppOrigin);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

// The handlers receive the shell as a bare pointer with no destroy function, so the shell must
// outlive the requests the context can still deliver.
void register_schemes(GtkShell& shell, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, config::kAppScheme, serve_app, &shell, nullptr);
    webkit_web_context_register_uri_scheme(context, config::kAssetScheme, serve_asset, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {config::kAppScheme, config::kAssetScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

}  // namespace mirrowdale::shell
