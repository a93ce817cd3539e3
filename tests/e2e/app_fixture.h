#pragma once
// A test with one Application on the test desktop: default settings, and every window it opened destroyed
// before the next test. `host_window` opens a plain page window at a given place and waits until it is mapped.
#include "e2e/harness.h"
#include "lib/application.h"
#include "settings/settings.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace kr::e2e {

class AppFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        if (!s_context)
            s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        fakes::attach_settings(*app, build_default_settings(Capabilities{}));
    }
    void TearDown() override {
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(std::chrono::milliseconds(100));
        app.reset();
    }

    HostWindow* host_window(const std::string& label, int x, int y, int w, int h) {
        WindowOptions o;
        o.label = label;
        o.url = "index.html?view=input";
        o.title = label;
        o.width = w;
        o.height = h;
        o.decorations = false;
        o.centered = false;
        o.position = Point{double(x), double(y)};
        HostWindow* win = app->host().create_window(o);
        EXPECT_NE(win, nullptr);
        if (win)
            EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win->gtk_window())); },
                                   std::chrono::seconds(5)));
        return win;
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
};

} // namespace kr::e2e
