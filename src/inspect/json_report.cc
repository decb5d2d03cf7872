// The report as one JSON object, for scripts and fleet engines. Every byte of
// the disk or of the arguments becomes the code point of the same number, so
// that printable ASCII reads as itself, any other byte as \u00XX, and a
// reader recovers each byte exactly.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include "inspect/inspect.h"

namespace ospick::inspect {
namespace {

using json = nlohmann::ordered_json;

// Latin-1 into UTF-8: code points up to U+007F are one byte, the others two.
std::string text_of(bytes raw) {
    constexpr std::uint8_t one_byte_limit = 0x80;
    constexpr std::uint8_t two_byte_lead = 0xC0;
    constexpr std::uint8_t continuation = 0x80;
    constexpr unsigned continuation_bits = 6;
    constexpr std::uint8_t continuation_mask = 0x3F;
    std::string text;
    for (const std::uint8_t byte : raw) {
        if (byte < one_byte_limit) {
            text.push_back(static_cast<char>(byte));
        } else {
            // 0xE9 shows the split: 0xE9 >> 6 is 3, which makes the lead 0xC3, and 0xE9 & 0x3F is
            // 0x29, which makes the second byte 0xA9. A byte ends at 0xFF, so the shift leaves 2
            // or 3 and two bytes are enough. The result is valid UTF-8 for every input, which
            // dump() needs: by default it throws on a string that is not.
            text.push_back(static_cast<char>(two_byte_lead | (byte >> continuation_bits)));
            text.push_back(static_cast<char>(continuation | (byte & continuation_mask)));
        }
    }
    return text;
}

json message_of(const outcome_report& report) {
    if (report.message == nullptr) {
        return nullptr;
    }
    const bytes line = as_bytes(report.message);
    // The message must hold at least its line end: on an empty range size() - 1 would wrap round.
    return text_of(line.first(line.size() - 1));  // without its line end
}

json exit_status_of(const outcome_report& report) {
    // NO_EXIT_STATUS is a marker and no status, so it becomes null rather than a number that a
    // script could compare with a real one.
    return report.exit_status == NO_EXIT_STATUS ? json(nullptr) : json(report.exit_status);
}

const char* kind_name(selection_kind kind) {
    // There is no default label, so a compiler that checks switches over enums can point out an
    // enumerator added later. The last case leaves through break, which gives the function a
    // return on every path. The other name functions here are built the same way.
    switch (kind) {
    case selection_kind::by_entry_number:
        return "entry_number";
    case selection_kind::next_entry:
        return "next_entry";
    case selection_kind::by_description:
        break;
    }
    return "by_description";
}

const char* verdict_name(command_verdict verdict) {
    switch (verdict) {
    case command_verdict::request:
        return "request";
    case command_verdict::help:
        return "help";
    case command_verdict::version:
        return "version";
    case command_verdict::unknown_option:
        return "unknown_option";
    case command_verdict::usage:
        break;
    }
    return "usage";
}

json field_json(const stored_field& field) {
    // Null stands for a field that is not inside; one that is inside but blank comes out as an
    // empty string, so a reader can tell the two apart.
    return field.inside ? json(text_of(field.text)) : json(nullptr);
}

json request_json(const selection_request& request) {
    // nlohmann makes an object of a braced list when every element is a pair that starts with a
    // string, and an array otherwise. The number is given for by_entry_number alone; for the other
    // kinds it is null, so that a leftover value is not read as a choice.
    return {
        {"kind", kind_name(request.kind)},
        {"entry_number",
         request.kind == selection_kind::by_entry_number ? json(request.entry_number) : json(nullptr)},
        {"description", text_of(as_bytes(request.description.data()))},
        {"ims_name", text_of(as_bytes(request.ims_name.data()))},
    };
}

const char* way_back_name(way_back_outcome result) {
    switch (result) {
    case way_back_outcome::restores:
        return "restores";
    case way_back_outcome::differs:
        return "differs";
    case way_back_outcome::no_request:
        return "no_request";
    case way_back_outcome::no_selection:
        break;
    }
    return "no_selection";
}

// The request that stores the selection again, or null where there is none
// to store.
json way_back_json(const way_back_facts& back) {
    if (back.result == way_back_outcome::no_selection) {
        return nullptr;
    }
    // With restores or differs, the arguments, command and request are filled in and the reason is
    // null. With no_request it is the other way round. The differing value is given in both cases.
    const bool found = back.result != way_back_outcome::no_request;
    // Starting from json::array() matters when there is nothing to add: a default json is null, so
    // an empty list would print as null instead of [].
    json arguments = json::array();
    std::transform(back.arguments.begin(), back.arguments.end(), std::back_inserter(arguments),
                   [](const std::string& argument) { return text_of(as_bytes(argument.c_str())); });
    return {
        {"result", way_back_name(back.result)},
        {"arguments", found ? arguments : json(nullptr)},
        {"command", found ? json(back.command) : json(nullptr)},
        {"request", found ? request_json(back.request) : json(nullptr)},
        {"differing", back.differing},
        {"reason", found ? json(nullptr) : json(back.reason)},
    };
}

// The reason for a failure and its remedy, or null.
json problem_json(const std::optional<problem>& why) {
    if (!why) {
        return nullptr;
    }
    return {{"code", why->code},
            {"reason", text_of(as_bytes(why->reason.c_str()))},
            {"remedy", why->remedy.empty() ? json(nullptr) : json(text_of(ospick::bytes_of(why->remedy)))}};
}

json selection_json(const stored_selection& stored, const way_back_facts& back) {
    if (!stored.inside) {
        return nullptr;
    }
    json selection;
    selection["selector"] = stored.selector;
    selection["offset"] = stored.offset;
    selection["kind"] = stored.kind ? kind_name(*stored.kind) : "none";
    // An empty optional compares unequal to every enumerator, so a selection without a kind gives
    // null here too. The selector above is written whatever the kind, so the stored number can
    // still be read when it is no entry number.
    selection["entry_number"] =
        stored.kind == selection_kind::by_entry_number ? json(stored.selector) : json(nullptr);
    selection["description"] = field_json(stored.description);
    selection["ims_name"] = field_json(stored.ims_name);
    selection["way_back"] = way_back_json(back);
    return selection;
}

// errno as its name and its text, or null.
json error_json(int number) {
    // Zero is no error number, so callers can pass an error field on without checking it first.
    if (number == 0) {
        return nullptr;
    }
    // The name is null for a number that glibc does not know, and a null pointer must not reach
    // json's string constructor. The text needs no such check, as strerror returns a string for
    // unknown numbers too. For 2 the pair is ENOENT and "No such file or directory".
    const char* name = ::strerrorname_np(number);
    return {{"errno", name == nullptr ? json(nullptr) : json(name)}, {"text", std::strerror(number)}};
}

json drive_map_json(const drive_map_facts& map) {
    // Two flags tell three cases apart: no_file gives false and false, a lookup that found the
    // drive gives true and true, and any other result gives found true with maps_drive_0x80 false.
    return {{"found", map.lookup != map_lookup::no_file},
            {"error", error_json(map.error)},
            {"maps_drive_0x80", map.lookup == map_lookup::found}};
}

// The open that failed, or that would fail for ospick, and what for.
json open_error_json(const disk_facts& disk) {
    // A failed open for reading comes first; write_error is looked at only when the disk was
    // opened for reading. If that is 0 as well, the result is null.
    const bool for_reading = disk.area.read == read_outcome::not_opened;
    json error = error_json(for_reading ? disk.area.error : disk.write_error);
    // Without this check a disk with no error would still get an object, because operator[] with a
    // key turns a null json into one.
    if (!error.is_null()) {
        error["for"] = for_reading ? "reading" : "reading and writing";
    }
    return error;
}

const char* path_name(read_back_path path) {
    switch (path) {
    case read_back_path::direct:
        return "direct";
    case read_back_path::through_the_cache:
        // The string differs from the enumerator's name. Scripts compare with the string, so
        // renaming the enumerator must leave it alone.
        return "through_the_page_cache";
    case read_back_path::none:
        break;
    }
    return "none";
}

json dropped_json(dropped_cache dropped) {
    // none and not_reached both end as null: in neither case is there a cache to name.
    switch (dropped) {
    case dropped_cache::file:
        return "file";
    case dropped_cache::backing_file:
        return "backing_file";
    case dropped_cache::none:
    case dropped_cache::not_reached:
        break;
    }
    return nullptr;
}

json read_back_json(const disk_facts& disk) {
    if (!disk.read_back) {
        return nullptr;
    }
    const read_back_facts& read_back = *disk.read_back;
    json out;
    out["path"] = path_name(read_back.probe.path);
    // The unit is given for the direct path alone; for the other paths block_size is null.
    out["block_size"] =
        read_back.probe.path == read_back_path::direct ? json(read_back.probe.unit) : json(nullptr);
    out["dropped_first"] = dropped_json(read_back.probe.dropped);
    // The object is there for loop devices only. Within it, a null backing_file means that no name
    // was found, and reached says whether the drop got as far as the backing file.
    out["loop"] = read_back.loop
                      ? json{{"backing_file", read_back.backing_file.empty()
                                                  ? json(nullptr)
                                                  : json(text_of(as_bytes(read_back.backing_file.c_str())))},
                             {"reached", read_back.probe.dropped == dropped_cache::backing_file},
                             {"direct_io", read_back.loop_direct_io}}
                      : json(nullptr);
    out["journalled_data"] = read_back.journalled_data;
    // This key and the two after it come from the same value, so they agree: either false, null
    // and null, or true with a name and a sentence.
    out["cache_may_answer"] = read_back.cache != cache_reason::none;
    out["cache_reason"] =
        read_back.cache == cache_reason::none ? json(nullptr) : json(cache_reason_name(read_back.cache));
    out["cache_reason_text"] =
        read_back.cache == cache_reason::none ? json(nullptr) : json(cache_reason_text(read_back.cache));
    return out;
}

json hop(std::size_t offset, unsigned record_count) {
    return {{"offset", offset}, {"record_count", record_count}};
}

// The keys of the walk's hops, null where there is no walk to show.
constexpr std::array<const char*, 6> HOP_KEYS = {"header", "mpt", "mbft", "mdt", "entry", "selection"};

// An outcome that is not the walk's: no message, no status, no hops.
void put_no_walk(json& out, const char* outcome_name) {
    out["outcome"] = outcome_name;
    out["message"] = nullptr;
    out["exit_status"] = nullptr;
    // The keys are written even without a walk, so a reader finds the same set whatever the
    // outcome. A hop added to put_walk needs its key in HOP_KEYS too, or it would be missing here.
    for (const char* key : HOP_KEYS) {
        out[key] = nullptr;
    }
}

// The outcome of the read and the walk, and each hop of the walk.
void put_walk(json& out, const data_area_facts& area) {
    if (!area.found()) {
        const outcome_report failure = report_of(area.failure());
        // The nulls go in first and the next two lines replace message and exit_status. An
        // ordered_json keeps a key's place when its value is replaced, so the order stays the same
        // as on success.
        put_no_walk(out, failure.name);
        out["message"] = message_of(failure);
        out["exit_status"] = exit_status_of(failure);
        return;
    }
    out["outcome"] = "found";
    out["message"] = nullptr;
    out["exit_status"] = nullptr;
    const embrl_location& where = area.where;
    // The sector is the byte offset divided by SECTOR_SIZE and rounded down, so it names the
    // sector in which the header starts.
    out["header"] = {{"offset", where.header_offset},
                     {"sector", where.header_offset / SECTOR_SIZE},
                     {"sector_count", where.header_sector_count},
                     {"write_back_sectors", write_back_count(where.header_sector_count)}};
    out["mpt"] = hop(where.mpt_offset, where.mpt_record_count);
    out["mbft"] = hop(where.mbft_offset, where.mbft_record_count);
    out["mdt"] = hop(where.mdt_offset, where.mdt_record_count);
    out["entry"] = {{"offset", where.entry_offset}, {"parm_length", where.parm_length}};
    // This can be null although the walk succeeded, namely when the stored selection is not
    // inside. Readers should judge the walk by outcome, not by this key.
    out["selection"] = selection_json(area.selection, area.way_back);
}

json dry_run_json(const dry_run_report& run) {
    json out;
    json arguments = json::array();
    std::transform(run.arguments.begin(), run.arguments.end(), std::back_inserter(arguments),
                   [](const std::string& argument) { return text_of(as_bytes(argument.c_str())); });
    out["arguments"] = arguments;
    out["verdict"] = verdict_name(run.command.line.verdict);
    out["no_restart"] = run.command.line.no_restart;
    // For help, version, unknown_option and usage the request is null, so its fields are not taken
    // for something that was asked for.
    out["request"] = run.command.line.verdict == command_verdict::request ? request_json(run.command.request)
                                                                          : json(nullptr);
    const outcome_report report = report_of(run.end);
    out["outcome"] = report.name;
    out["message"] = message_of(report);
    out["exit_status"] = exit_status_of(report);
    out["restart"] = run.end == outcome::restart;
    // The count, like way_back further down, is tied to may_write(run.end): for an end that may
    // not write both are null, whatever the report holds.
    out["write_back_sectors"] = may_write(run.end) ? json(run.write_back_sectors) : json(nullptr);
    json changes = json::array();
    std::transform(
        run.changes.begin(), run.changes.end(), std::back_inserter(changes), [](const byte_change& change) {
            return json{{"offset", change.offset}, {"before", change.before}, {"after", change.after}};
        });
    out["changes"] = changes;
    json warnings = json::array();
    std::transform(run.warnings.begin(), run.warnings.end(), std::back_inserter(warnings),
                   [](const request_warning& warning) {
                       return json{{"code", warning.code}, {"text", text_of(as_bytes(warning.text.c_str()))}};
                   });
    out["warnings"] = warnings;
    out["problem"] = problem_json(run.why);
    out["way_back"] = may_write(run.end) ? way_back_json(run.way_back) : json(nullptr);
    return out;
}

}  // namespace

void print_json(const inspection& report) {
    const disk_facts& disk = report.disk;
    json out;
    out["device"] = disk.path ? json(text_of(as_bytes(disk.path->c_str()))) : json(nullptr);
    out["device_from_drive_map"] = disk.from_drive_map();
    out["drive_map"] = disk.drive_map ? drive_map_json(*disk.drive_map) : json(nullptr);  // null: named
    out["open_error"] = open_error_json(disk);
    // Null here means that the question could not be put, which differs from false. writable needs
    // a path; read_only_device and immutable_backing_file need a disk that was opened.
    out["writable"] = disk.path ? json(disk.writable()) : json(nullptr);
    out["read_only_device"] = disk.opened() ? json(disk.read_only_device()) : json(nullptr);
    put_walk(out, disk.area);
    out["problem"] = problem_json(report.why);
    out["immutable_backing_file"] = disk.opened() ? json(disk.immutable_backing_file()) : json(nullptr);
    out["read_back"] = read_back_json(disk);
    // Without a dry run this key is absent, unlike the others, which are present and null.
    if (report.dry_run) {
        out["dry_run"] = dry_run_json(*report.dry_run);
    }
    std::puts(out.dump(2, ' ', true).c_str());
}

// --- the scan ---------------------------------------------------------------

namespace {

json text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text_of(as_bytes(text.c_str())));
}

json texts_of(const std::vector<std::string>& texts) {
    json list = json::array();
    std::transform(texts.begin(), texts.end(), std::back_inserter(list),
                   [](const std::string& text) { return text_of(as_bytes(text.c_str())); });
    return list;
}

json suggestion_json(const drive_map_suggestion& suggestion) {
    json out;
    out["line"] = text_of(as_bytes(suggestion.line.c_str()));
    // An empty target means that the line needs no link, and the whole object is null. Otherwise
    // the name is the fixed SUGGESTED_LINK.
    out["link"] =
        suggestion.link_target.empty()
            ? json(nullptr)
            : json{{"name", SUGGESTED_LINK}, {"target", text_of(as_bytes(suggestion.link_target.c_str()))}};
    out["stable"] = suggestion.stable;
    out["commands"] = texts_of(suggestion.commands);
    return out;
}

json scanned_json(const scanned_disk& disk) {
    json out;
    out["name"] = text_of(as_bytes(disk.name.c_str()));
    out["device"] = text_of(as_bytes(disk.device.c_str()));
    out["dev"] = disk.dev;
    out["size"] = disk.size;
    out["removable"] = disk.removable;
    out["read_only_device"] = disk.read_only;
    out["model"] = text_or_null(disk.model);
    out["serial"] = text_or_null(disk.serial);
    out["loop_backing_file"] = text_or_null(disk.loop_backing_file);
    out["by_id"] = texts_of(disk.by_id);
    out["by_path"] = texts_of(disk.by_path);
    // The area is walked through only for a disk that was read. For the rest the outcome comes
    // from the answer, and any answer but no_medium is reported as not_answering. Both branches
    // write the same keys.
    if (disk.answer == scan_answer::read) {
        put_walk(out, disk.area);
    } else {
        put_no_walk(out, disk.answer == scan_answer::no_medium ? "no_medium" : "not_answering");
    }
    out["error"] = error_json(disk.area.error);
    out["reason"] = text_or_null(disk.reason);
    out["drive_map_line"] = disk.suggestion ? suggestion_json(*disk.suggestion) : json(nullptr);
    return out;
}

}  // namespace

void print_scan_json(const scan_report& scan) {
    json out;
    json disks = json::array();
    json found = json::array();
    for (const scanned_disk& disk : scan.disks) {
        disks.push_back(scanned_json(disk));
        if (disk.area.found()) {
            // The same text as the disk's "name" in disks, so a script can use it to look up the
            // full entry.
            found.push_back(text_of(as_bytes(disk.name.c_str())));
        }
    }
    out["disks"] = disks;
    out["found"] = found;
    json drive_map = drive_map_json(scan.drive_map);
    // Both keys are added to the three from drive_map_json. A device without a disk means that the
    // map names one which was not matched to a scanned disk.
    drive_map["device"] = scan.drive_map.lookup == map_lookup::found
                              ? json(text_of(as_bytes(scan.drive_map.device.data())))
                              : json(nullptr);
    // mapped_disk is an index into scan.disks, so it holds only as long as that vector is not
    // reordered.
    drive_map["disk"] = scan.mapped_disk ? json(text_of(as_bytes(scan.disks[*scan.mapped_disk].name.c_str())))
                                         : json(nullptr);
    out["drive_map"] = drive_map;
    out["deadline_seconds"] = SCAN_DEADLINE_SECONDS;
    // main returns the result of this same call, so the JSON and the process agree on the status.
    out["exit_status"] = exit_status_of(scan);
    std::puts(out.dump(2, ' ', true).c_str());
}

}  // namespace ospick::inspect
