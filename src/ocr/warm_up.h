#pragma once
// The warm-up hook of text recognition, for the capture overlay.

namespace kr::ocr {

// Call when the capture overlay opens: the first pass's engines (one per band) are made on a blocking pool
// thread, so the recognition that may follow starts warm. Returns at once; does nothing when the engines
// exist or the models are missing. Any thread.
void warm_up_text_recognition();

} // namespace kr::ocr
