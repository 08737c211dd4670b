#pragma once

#include <string>

#include "platform/Component.h"

namespace cadro {

class TrailCatalog;

// `cadro --download ID`: downloads one trail without a screen to tap. Once the catalog lists the
// trail it asks for the download (with the usual size and space checks) and logs the progress
// every few seconds until the video is on the phone, or until the download ends without it (the
// reason is logged above). An interrupted download resumes by itself at the next start, as the
// catalog resumes unfinished downloads.
class TrailDownload final : public platform::Component {
public:
    static constexpr double ReportSeconds = 2;

    TrailDownload(TrailCatalog& catalog, std::string trailId) : catalog(catalog), trailId(std::move(trailId)) {}

protected:
    void Update() override;

private:
    TrailCatalog& catalog;
    const std::string trailId;
    bool asked = false;
    bool busy = false;  // the catalog checked, queued or downloaded it since it was asked
    bool done = false;
    double nextReport = 0;
};

}  // namespace cadro
