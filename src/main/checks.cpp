#include "main/checks.hpp"

#include <cstdio>

#include "server/tls_config.hpp"
#include "setup/config.hpp"

namespace bm {

void write_result_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Status check_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    install_tls_provider();
    auto config = load_tls_config(cert, key);
    if (!config) return std::move(config).error();
    write_result_line("TLS certificate and key verified");
    return success();
}

Status check_store(const std::filesystem::path& config) {
    auto loaded = read_config(config);
    if (!loaded) return std::move(loaded).error();
    return Failure("The store check is not available in this build yet");
}

}  // namespace bm
