/*
 * Gives "audio" for Audio and "screen" for every other kind.
 */
#include "record/rec_state.h"

namespace kr {

const char* rec_kind_text(RecKind kind) {
    return kind == RecKind::Audio ? "audio" : "screen";
}

} // namespace kr
