// The transfer routes' wire records and limits, shared by the sending and the receiving side so both speak
// one format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/form.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"

namespace zelk::transfer {

// The largest file either side accepts.
inline constexpr std::uint64_t max_file_size = 100'000'000'000ULL;
inline constexpr std::string_view file_too_large_text = "Maximum file size is 100 GB";

// Route paths of one file's offer and upload and of a batch's, formed against a peer's base address.
inline constexpr std::string_view transfer_request_path = "/transfer/request";
inline constexpr std::string_view transfer_status_path = "/transfer/status";
inline constexpr std::string_view transfer_cancel_path = "/transfer/cancel";
inline constexpr std::string_view resume_init_path = "/resume/init";
inline constexpr std::string_view resume_status_path = "/resume/status";
inline constexpr std::string_view resume_upload_path = "/resume/upload";
inline constexpr std::string_view resume_cancel_path = "/resume/cancel";
inline constexpr std::string_view batch_request_path = "/batch/request";
inline constexpr std::string_view batch_init_path = "/batch/init";
// What the bodies read whole may hold: an offer or an upload's initialisation form, a batch's manifest.
inline constexpr std::uint64_t offer_body_limit = 8192;
inline constexpr std::uint64_t manifest_body_limit = 8 * 1024 * 1024;

// The states of an approval as the routes name them.
inline constexpr std::string_view approval_pending_text = "pending";
inline constexpr std::string_view approval_accepted_text = "accepted";
inline constexpr std::string_view approval_declined_text = "declined";

// The body of POST /transfer/request; as an array its values come in this order.
struct file_offer {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr std::string_view record_name = "FileOffer";
  static constexpr auto fields = std::make_tuple(json::field("name", &file_offer::name),
                                                 json::field("size", &file_offer::size),
                                                 json::field("sha256", &file_offer::sha256));
};

// The sender writes the keys in ascending byte order: the receiver accepts any order, and peers of every
// version see the same bytes.
inline std::string write_file_offer(const file_offer& offer) {
  json::writer w;
  w.begin_object();
  w.key("name");
  w.string(offer.name);
  w.key("sha256");
  w.string(offer.sha256);
  w.key("size");
  w.number(offer.size);
  w.end_object();
  return w.take();
}

// The public view of one approval (ApprovalResponse), the answer of the offer and status routes.
struct approval_response {
  uuid id;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string state;
  std::uint64_t expires_in = 0;
  static constexpr std::string_view record_name = "ApprovalResponse";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &approval_response::id), json::field("name", &approval_response::name),
      json::field("size", &approval_response::size), json::field("sha256", &approval_response::sha256),
      json::field("state", &approval_response::state), json::field("expires_in", &approval_response::expires_in));
};

// The three keys the sender reads of an ApprovalResponse; the others are skipped.
struct approval_answer {
  uuid id;
  std::string state;
  std::uint64_t expires_in = 0;
  static constexpr std::string_view record_name = "ApprovalResponse";
  static constexpr auto fields = std::make_tuple(json::field("id", &approval_answer::id),
                                                 json::field("state", &approval_answer::state),
                                                 json::field("expires_in", &approval_answer::expires_in));
};

struct manifest_file {
  std::string relative_path;
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr std::string_view record_name = "ManifestFile";
  static constexpr auto fields = std::make_tuple(json::field("relative_path", &manifest_file::relative_path),
                                                 json::field("size", &manifest_file::size),
                                                 json::field("sha256", &manifest_file::sha256));
};

// A batch's contents.
struct transfer_manifest {
  std::vector<manifest_file> files;
  std::vector<std::string> directories;
  static constexpr std::string_view record_name = "TransferManifest";
  static constexpr auto fields = std::make_tuple(json::field("files", &transfer_manifest::files),
                                                 json::field("directories", &transfer_manifest::directories));
};

// The query of every route that names one approval or transfer.
struct id_query {
  uuid id;
  static constexpr std::string_view record_name = "IdQuery";
  static constexpr auto fields = std::make_tuple(json::field("id", &id_query::id));
};

// The answer of the resume routes (TransferStatus).
struct transfer_status {
  uuid id;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool completed = false;
  static constexpr std::string_view record_name = "TransferStatus";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &transfer_status::id), json::field("offset", &transfer_status::offset),
      json::field("size", &transfer_status::size), json::field("completed", &transfer_status::completed));
};

// The form of POST /resume/init; approval_id is required from desktop sessions only.
struct resume_init_form {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<uuid> approval_id;
  static constexpr std::string_view record_name = "ResumeInitForm";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &resume_init_form::name), json::field("size", &resume_init_form::size),
      json::field("sha256", &resume_init_form::sha256), json::field("approval_id", &resume_init_form::approval_id));
};

// The form as the sender writes it, in the record's key order; no approval_id key when there is none.
inline std::string write_resume_init_form(const resume_init_form& form) {
  json::form_fields fields{{"name", form.name}, {"size", std::to_string(form.size)}, {"sha256", form.sha256}};
  if (form.approval_id) fields.emplace_back("approval_id", form.approval_id->hyphenated());
  return json::write_form(fields);
}

// The query of POST /resume/upload.
struct upload_query {
  uuid id;
  std::uint64_t offset = 0;
  static constexpr std::string_view record_name = "UploadQuery";
  static constexpr auto fields =
      std::make_tuple(json::field("id", &upload_query::id), json::field("offset", &upload_query::offset));
};

// The query as the sender writes it.
inline std::string write_upload_query(const upload_query& query) {
  return "id=" + query.id.hyphenated() + "&offset=" + std::to_string(query.offset);
}

}  // namespace zelk::transfer
