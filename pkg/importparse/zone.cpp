// BIND master files through ldns, one record at a time, so that $INCLUDE is refused here
// instead of opening a file named by the foreign text.
#include <ldns/ldns.h>
#include <stdio.h>

#include <cstdlib>
#include <memory>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/importparse/importparse.h"

namespace vestrion::importparse {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct CFree {
  void operator()(char* p) const { std::free(p); }
};

std::string RdfText(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  std::unique_ptr<char, CFree> s(ldns_rdf2str(rdf));
  return s ? std::string(s.get()) : std::string();
}

std::string TypeText(ldns_rr_type t) {
  std::unique_ptr<char, CFree> s(ldns_rr_type2str(t));
  return s ? std::string(s.get()) : base::Format("TYPE%d", static_cast<int>(t));
}

// Bytes of a character-string rdata field (a length byte, then the bytes).
std::string_view CharString(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_size(rdf) == 0) return {};
  const auto* d = reinterpret_cast<const char*>(ldns_rdf_data(rdf));
  // The length byte is capped by what really follows it: in a field of 4 bytes that claims 9, n is
  // 3.
  const size_t n = std::min<size_t>(static_cast<unsigned char>(d[0]), ldns_rdf_size(rdf) - 1);
  return {d + 1, n};
}

// The field whole, with no length byte taken off: a CAA value runs to the end of the record data,
// unlike the tag before it.
std::string_view RawBytes(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  return {reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf)};
}

// Null marks a type that ParseBINDZone lists in Dropped instead of importing.
const char* ImportedType(ldns_rr_type t) {
  switch (t) {
    case LDNS_RR_TYPE_A:
      return "A";
    case LDNS_RR_TYPE_NS:
      return "NS";
    case LDNS_RR_TYPE_CNAME:
      return "CNAME";
    case LDNS_RR_TYPE_MX:
      return "MX";
    case LDNS_RR_TYPE_TXT:
      return "TXT";
    case LDNS_RR_TYPE_AAAA:
      return "AAAA";
    case LDNS_RR_TYPE_SRV:
      return "SRV";
    case LDNS_RR_TYPE_CAA:
      return "CAA";
    default:
      return nullptr;
  }
}

std::string LowerNoDot(std::string_view name) {
  std::string s = base::AsciiLower(name);
  if (s.ends_with('.')) s.pop_back();
  return s;
}

// A missing field, or one that is not two bytes long, reads as 0.
int64_t Int16(const ldns_rr* rr, size_t i) {
  const ldns_rdf* f = ldns_rr_rdf(rr, i);
  return f != nullptr && ldns_rdf_size(f) == 2 ? ldns_rdf2native_int16(f) : 0;
}

// rrContent: the record's data in the form the panel's records hold.
std::string Content(const ldns_rr* rr) {
  const ldns_rr_type t = ldns_rr_get_type(rr);
  switch (t) {
    case LDNS_RR_TYPE_MX:
      // Field 0 is the preference, which Prio returns separately.
      return RdfText(ldns_rr_rdf(rr, 1));
    case LDNS_RR_TYPE_TXT: {
      std::string out;
      // The strings of one TXT record are joined with nothing between them: "v=spf1 " and "-all"
      // give "v=spf1 -all".
      for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) out += CharString(ldns_rr_rdf(rr, i));
      return out;
    }
    case LDNS_RR_TYPE_SRV:
      // The priority in field 0 goes to Prio, leaving weight, port and target: "10 5 5060
      // sip.example.com." gives "5 5060 sip.example.com.".
      return base::Format("%d %d %s", Int16(rr, 1), Int16(rr, 2), RdfText(ldns_rr_rdf(rr, 3)));
    case LDNS_RR_TYPE_CAA: {
      const ldns_rdf* flags = ldns_rr_rdf(rr, 0);
      const int64_t flag = flags != nullptr && ldns_rdf_size(flags) == 1 ? ldns_rdf2native_int8(flags) : 0;
      return base::Format("%d %s %q", flag, CharString(ldns_rr_rdf(rr, 1)), RawBytes(ldns_rr_rdf(rr, 2)));
    }
    default:
      // A, AAAA, NS and CNAME hold a single field, the address or the target name.
      return RdfText(ldns_rr_rdf(rr, 0));
  }
}

int64_t Prio(const ldns_rr* rr) {
  const ldns_rr_type t = ldns_rr_get_type(rr);
  return t == LDNS_RR_TYPE_MX || t == LDNS_RR_TYPE_SRV ? Int16(rr, 0) : 0;
}

// relativeName: "@" for the apex, the labels before the origin inside the zone, the whole
// name (no trailing dot) outside it.
std::string RelativeName(std::string_view owner, std::string_view origin) {
  const std::string name = LowerNoDot(owner);
  const std::string zone = LowerNoDot(origin);
  if (name == zone) return "@";
  const std::string suffix = "." + zone;
  if (name.size() > suffix.size() && name.ends_with(suffix))
    return name.substr(0, name.size() - suffix.size());
  return name;
}

}  // namespace

base::Result<Zone> ParseBINDZone(std::string_view zone_name, std::string_view text) {
  Zone out;
  out.Ref.Name = LowerNoDot(zone_name);
  // The final dot makes the name absolute for ldns; RelativeName strips it again before comparing.
  const std::string origin_text = out.Ref.Name + ".";
  const auto fail = [&](const base::Error& cause) -> base::Error {
    return base::Errorf("cpanel.bind: parse %s: %w", out.Ref.Name, cause);
  };
  std::unique_ptr<ldns_rdf, RdfFree> origin(ldns_dname_new_frm_str(origin_text.c_str()));
  if (!origin) return fail(base::Errorf("bad zone name %q", zone_name));
  // POSIX lets fmemopen refuse a size of zero, so empty text returns early as a zone without
  // records. The zone name has been checked by then.
  if (text.empty()) return out;
  // fmemopen reads the caller's bytes in place; it never writes through this pointer.
  std::unique_ptr<FILE, FileCloser> fp(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
  if (!fp) return fail(base::SysError(errno));

  // ldns frees and replaces cur_origin at an $ORIGIN line and prev as owner names change. Both
  // therefore stay raw pointers, and cur_origin starts as a clone so that the origin held above is
  // not freed twice. The loop ends by break, not return, so that both are freed after it.
  ldns_rdf* cur_origin = ldns_rdf_clone(origin.get());
  ldns_rdf* prev = nullptr;
  // Applies to records that carry no TTL, until a $TTL line replaces it through the pointer.
  uint32_t default_ttl = 3600;
  int line = 1;
  bool apex_ns = false;
  base::Error err;
  while (!std::feof(fp.get())) {
    ldns_rr* raw = nullptr;
    const ldns_status s = ldns_rr_new_frm_fp_l(&raw, fp.get(), &default_ttl, &cur_origin, &prev, &line);
    std::unique_ptr<ldns_rr, RrFree> rr(raw);
    // These statuses mean that a blank or comment line, a $TTL or an $ORIGIN was consumed. Its
    // effect is already stored through the pointers, and there is no record to add.
    if (s == LDNS_STATUS_SYNTAX_EMPTY || s == LDNS_STATUS_SYNTAX_TTL || s == LDNS_STATUS_SYNTAX_ORIGIN)
      continue;
    if (s == LDNS_STATUS_SYNTAX_INCLUDE) {
      err = base::Errorf("line %d: $INCLUDE is not allowed", line);
      break;
    }
    if (s != LDNS_STATUS_OK || !rr) {
      err = base::Errorf("line %d: %s", line, ldns_get_errorstr_by_id(s));
      break;
    }
    const ldns_rr_type t = ldns_rr_get_type(rr.get());
    // Skipped without an entry in Dropped, unlike the unsupported types below.
    if (t == LDNS_RR_TYPE_SOA) continue;
    const std::string owner = RdfText(ldns_rr_owner(rr.get()));
    const char* type = ImportedType(t);
    if (type == nullptr) {
      out.Dropped.push_back(base::Format("%s %s (unsupported type)", owner, TypeText(t)));
      continue;
    }
    std::string name = RelativeName(owner, origin_text);
    // Only NS records at the apex are held back; a delegation such as NS at "sub" is imported. The
    // flag turns several apex records into one Dropped entry.
    if (t == LDNS_RR_TYPE_NS && name == "@") {
      apex_ns = true;
      continue;
    }
    out.Ref.Records.push_back(
        {std::move(name), type, Content(rr.get()), ldns_rr_ttl(rr.get()), Prio(rr.get())});
  }
  ldns_rdf_deep_free(cur_origin);
  if (prev != nullptr) ldns_rdf_deep_free(prev);
  // One bad line rejects the whole zone: the records gathered before it are discarded with out.
  if (err) return fail(err);
  if (apex_ns) out.Dropped.push_back(out.Ref.Name + " NS apex records dropped (replaced by Vestrion NS)");
  return out;
}

}  // namespace vestrion::importparse
