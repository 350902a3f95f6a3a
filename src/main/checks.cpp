#include "main/checks.hpp"

#include <cstdio>

#include "net/tls_config.hpp"
#include "setup/config.hpp"
#include "store/store_file.hpp"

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
    // As in serve, a file without a usable key is no configuration: said before the store beside it is looked for,
    // whose absence would otherwise be all the answer.
    if (Status key = check_storage_key(loaded->storage_key); !key) return key;
    // Unlike serve, a missing store is an error here: the check never creates anything.
    auto file = read_file_contents(store_path(config));
    if (!file) return std::move(file).error();
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    auto document = open_store(bytes, loaded->storage_key);
    if (!document) return std::move(document).error();
    if (!json_equal(field_or_null(*document, "id"), field_or_null(loaded->config, "id"))) return Failure("Store identity mismatch");
    write_result_line("Store authentication and identity verified");
    return success();
}

}  // namespace bm
