#pragma once
// A loopback HTTPS server with a CA of its own, serving the files of a folder (by base name) under
// /release/ and a few misbehaving paths (see https_file_server.py).  Certificates and the port file
// go to `dir`.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::testing {

class HttpsFileServer {
public:
    HttpsFileServer(const std::filesystem::path& dir, const std::filesystem::path& root);
    ~HttpsFileServer();
    HttpsFileServer(const HttpsFileServer&) = delete;
    HttpsFileServer& operator=(const HttpsFileServer&) = delete;

    // "https://127.0.0.1:{port}/{kind}".
    std::string url(std::string_view kind) const;
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace mirrowdale::testing
