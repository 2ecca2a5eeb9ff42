// The quantiser-saturation report.
#include "core/internal/EncSaturation.h"

#include <cmath>

#include "core/CoreReport.h"

namespace coreenc {

std::atomic<float>& ProcessSaturationTime() {
    static std::atomic<float> reportTime{kSaturationReportStart};
    return reportTime;
}

float SaturationTime(int frameIndex, int samplesPerFrame, int rate) {
    return static_cast<float>(frameIndex) * static_cast<float>(samplesPerFrame) / static_cast<float>(rate);
}

int ReportSaturation(std::atomic<float>& reportTime, float t) {
    float last = reportTime.load();
    // Only the caller that moves the report time forward prints; the one that moves it from
    // below 0 puts the heading before its line, in the same write, so that encodes saturating
    // at once print the heading once and nothing between it and its line.
    while (t - last > kSaturationReportGap) {
        if (reportTime.compare_exchange_weak(last, t)) {
            const int h = static_cast<int>(std::floor(t / 3600.0f));
            const int m = static_cast<int>(std::floor((t - 3600.0f * h) / 60.0f));
            const float s = t - 3600.0f * h - 60.0f * m;
            corereport::Say("%s\t\t%d:%d:%.3f\n",
                            last < 0.0f ? "Warning : Quantizer saturation occured at the following time "
                                          "instances\n\t  (+/- 10msec):\n "
                                        : "",
                            h, m, static_cast<double>(s));
            corereport::Flush();
            return 1;
        }
    }
    return 0;
}

} // namespace coreenc
