#pragma once
// The store file's replacement: a prepared save sealed into a new temporary file beside the store file (created
// exclusively, mode 0600), flushed to the device, renamed over the store file, and the folder synced (the journal's
// sync, which cannot throw). Everything the
// steps after the rename need is made before it, so that nothing past the rename fails.
#include <functional>

#include "common/failure.hpp"
#include "store/community_store.hpp"

namespace bm {

class SaveWriter;

// Seals what `write` gives the writer into a new temporary file and moves it over the store file. `renamed` is set
// the moment the file is the store file: from then on the save is written, whatever happens. On every other way
// out the temporary file is gone and the writer's kept text is back to what the store file holds.
Status replace_store_file(const PreparedSave::Target& target, const std::function<Status(SaveWriter&, int fd)>& write,
                          bool& renamed);

}  // namespace bm
