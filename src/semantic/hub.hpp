// Model files from the Hugging Face Hub, kept in the Hub's shared cache so that a model fetched
// by any other Hub client on the machine is reused, and copied from there into the model folder.
//
// Contract of hub_download:
//  - The cache is HF_HUB_CACHE, else HF_HOME/hub, else XDG_CACHE_HOME/huggingface/hub, else
//    ~/.cache/huggingface/hub, laid out as every Hub client lays it out:
//    models--{org}--{name}/blobs/{etag}, snapshots/{commit}/{path} (a relative symlink to the
//    blob), refs/{revision} (the commit).
//  - A file the cache already holds for the revision is returned without any network access.
//  - HF_HUB_OFFLINE=1 ("true", "yes", "on" too) means the cache only: a file not there is a
//    HubError of kind offline_missing.
//  - Otherwise the file is asked for at HF_ENDPOINT (default https://huggingface.co), with
//    HF_TOKEN (else the token a Hub login saved in HF_HOME/token) as a bearer token, sent to
//    the endpoint's own host only, never to a host a redirect leads to. Redirects are followed;
//    connection failures and 5xx answers are tried three times in all.
//  - The content is written to blobs/{etag}.incomplete, checked against the size and, for a
//    large (LFS) file, the SHA-256 the Hub gives, and only then renamed: a cut or wrong download
//    never leaves a file under a final name. A cut download is resumed (Range) by the next
//    attempt, or restarted when the server will not resume it.
//  - A large file shows its progress on the console.
//  - Requests go through the fetch module's HTTP client (fetch/http_client.hpp), so a stop of
//    the program (fetch::cancel_fetches) ends a download in flight within about a second, with
//    a HubError of kind cancelled; what arrived stays in blobs/{etag}.incomplete to be resumed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bracken::semantic {

class HubError : public std::runtime_error {
 public:
  enum class Kind {
    offline_missing,    // offline mode, and the file is not in the cache
    http_status,        // the Hub or the download host answered with an error status
    network,            // no connection, or it broke and retries did not help
    checksum_mismatch,  // the content's SHA-256 is not the one the Hub gave
    size_mismatch,      // the content's length is not the one the Hub gave
    bad_response,       // an answer without the headers a Hub sends, or with unusable ones
    io,                 // the cache or the model folder could not be written
    disk_full,          // ... because the disk that holds it has no room left (freeing space cures it)
    cancelled,          // the program is stopping: the download was given up, nothing about the Hub
  };
  HubError(Kind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  long status() const { return status_; }  // the HTTP status, for http_status; else 0

 private:
  Kind kind_;
  long status_;
};

// The Hub cache folder, from the environment (read at each call).
std::filesystem::path hub_cache_dir();

// The path in the cache (snapshots/{commit}/{path_in_repo}) of one file of a model repository
// at `revision`, fetching it first when the cache lacks it. Throws HubError.
std::filesystem::path hub_download(const std::string& repo_id, const std::string& path_in_repo,
                                   const std::string& revision = "main");

// The large file being downloaded (or the last one): bytes written so far and its size as the
// Hub gives it (0 when unknown). Read from any thread; {0, 0} before the first.
struct DownloadProgress {
  std::uintmax_t done = 0;
  std::uintmax_t total = 0;
};
DownloadProgress hub_download_progress();
// Back to {0, 0}: a fetch about to start shows no figures of the one before it.
void reset_download_progress();

// Makes sure the embedding model's files are in the model folder
// (~/.bracken/models/snowflake-arctic-embed-s): nothing to do when model.onnx and tokenizer.json
// are there; else each missing file of onnx/model_quantized.onnx (as model.onnx), tokenizer.json
// and tokenizer_config.json is taken through hub_download from Snowflake/snowflake-arctic-embed-s
// and copied in under a temporary name, then renamed. Throws HubError.
void _ensure_model();

}  // namespace bracken::semantic
