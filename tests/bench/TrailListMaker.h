#pragma once

#include <string>
#include <string_view>

namespace bench {

// A trail list like the server's: `trails` trails of about 600 bytes each, with flat and 360°
// variants. `coverFolder` puts each cover in a subfolder ("covers/cover-N.jpg", cut to its file
// name by the reader) instead of "cover.jpg" in the trail's own folder.
inline std::string MakeTrailList(std::string_view host, int trails, bool byteOrderMark, bool coverFolder) {
    std::string text = byteOrderMark ? "\xEF\xBB\xBF" : "";
    text.append("{\"url_base\":\"https://").append(host).append("/trails/\",\"trails\":[");
    for (int i = 0; i < trails; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) text += ",";
        text += "{\"id\":\"region-" + std::to_string(i % 17) + "/trail-" + n + "\",\"name\":\"Trail number " + n +
                "\",\"description\":\"A long climb through pine forest with hairpins and a view of the lake at the "
                "top; ridden in the early morning with little traffic. Surface is good, a few cobbled "
                "sections near the village.\",\"location\":\"Somewhere " + n +
                "\",\"season\":\"Summer\",\"category\":\"climb\",\"condition\":\"dry\",\"cover\":\"" +
                (coverFolder ? "covers/cover-" + n + ".jpg" : std::string("cover.jpg")) +
                "\",\"videos\":{\"V_HD\":\"hd/trail-" + n + ".mp4\",\"V_FHD\":\"fhd/trail-" + n +
                ".mp4\",\"V_QHD\":\"qhd/trail-" + n + ".mp4\",\"V_4K\":\"4k/trail-" + n +
                ".mp4\",\"V_360_4K\":\"360/trail-" + n + ".mp4\",\"V_360_8K_3D\":\"360/trail-" + n + "-3d.mp4\"}}";
    }
    return text + "]}";
}

}  // namespace bench
