#include "lib/setup.h"

#include "lib/application.h"

namespace kr {

Result<void> setup(Application& app, const std::vector<std::string>&) {
    app.platform().set_accessory_policy();
    return {};
}

} // namespace kr
