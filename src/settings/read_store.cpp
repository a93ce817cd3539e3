// The stored form is read by the same engine as the page form: the store file may have been written by an
// older version (missing keys take their record's default) or a newer one (unknown keys are dropped). The
// caller falls back to the default record when this fails, so the error text is never shown.
#include "settings/read_engine.h"
#include "settings/settings_read.h"

namespace kr {

Result<Settings> deserialize_settings_store(const Json& value, const Capabilities& caps) {
    return settings_read::read_settings(value, caps);
}

} // namespace kr
