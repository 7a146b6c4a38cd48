#pragma once

// The two versions of config.json and of the cookie jar that the child of
// TestFileDurability writes in turn. The newer ones are larger, so that a
// write cut short could never pass for a whole file.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace FileVersions {

inline nlohmann::ordered_json settings(bool newer)
{
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["skuId"] = newer ? "100012043978" : "100004770263";
    record["areaId"] = newer ? "1_72_2799_0" : "19_1601_3633_0";
    record["count"] = newer ? 2 : 1;
    record["stockInterval"] = newer ? 1 : 3;
    record["buyTime"] = newer ? "2026-12-16 10:00:00" : "2026-12-15 20:00:00";
    if (newer)
        record["note"] = std::string(4000, 'n'); // a key the program keeps as it is
    return record;
}

inline std::vector<std::string> cookies(bool newer)
{
    std::vector<std::string> lines = {
        "#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t2000000000\tthor\tLOGIN0123456789ABCDEF",
        ".jd.com\tTRUE\t/\tFALSE\t2000000000\tpin\tjd_user",
    };
    const int more = newer ? 60 : 2;
    for (int i = 0; i < more; ++i)
        lines.push_back(".jd.com\tTRUE\t/\tFALSE\t2000000000\tc" + std::to_string(i) + "\t" +
                        (newer ? "new" : "old") + std::string(40, 'v'));
    return lines;
}

} // namespace FileVersions
