// The desktop picture on a real X server: a GSettings key through the keyfile backend in a private config
// folder, and a root background pixmap set by the test the way feh and most window managers do.
#include "frame/wallpaper.h"

#include "e2e/harness.h"
#include "image/decode.h"
#include "platform/platform.h"
#include "windows/monitors.h"

// GoogleTest before Xlib: Xlib's macros (None, Bool) break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// The folder, environment and GSettings values are shared by the tests of one process; TearDown
// puts back only the desktop name. The process id in the folder name keeps test processes running
// side by side out of each other's settings.
class Wallpaper : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before GLib reads (and caches) the user folders.
        s_dir = new fs::path(fs::temp_directory_path() / ("kr-wallpaper-" + std::to_string(::getpid())));
        fs::remove_all(*s_dir);
        fs::create_directories(*s_dir / "config");
        fs::create_directories(*s_dir / "cache");
        fs::create_directories(*s_dir / "walls");
        // The keyfile backend stores values in a file under XDG_CONFIG_HOME, so set_key writes
        // into the private folder and leaves the real desktop settings of whoever runs the tests
        // alone.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", (*s_dir / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (*s_dir / "cache").c_str(), 1);
        // The session running the tests may name its own desktop, which would change which
        // defaults count.
        unsetenv("XDG_CURRENT_DESKTOP");
        // Has to come before GTK starts: GLib builds its default schema source once, and
        // GSETTINGS_SCHEMA_DIR is read at that moment.
        write_test_schemas();
        e2e::init_gtk();
    }
    void TearDown() override { unsetenv("XDG_CURRENT_DESKTOP"); }

    // The MATE and Cinnamon keys, compiled into a folder of their own: their desktops are not installed here.
    // Their defaults name pictures that exist, so only the rule about whose default counts decides.
    static void write_test_schemas() {
        // wall() creates the two default pictures while the XML is being written, so the "walls"
        // folder must already exist. The MATE default is a plain path and the Cinnamon one a URI,
        // which covers both forms path_from_setting accepts.
        const fs::path dir = *s_dir / "schemas";
        fs::create_directories(dir);
        std::ofstream(dir / "kr-test-desktops.gschema.xml")
            << "<schemalist>\n"
               " <schema id='org.mate.background' path='/org/mate/desktop/background/'>\n"
               "  <key name='picture-filename' type='s'><default>'"
            << wall("mate-default.jpg")
            << "'</default></key>\n"
               " </schema>\n"
               " <schema id='org.cinnamon.desktop.background' path='/org/cinnamon/desktop/background/'>\n"
               "  <key name='picture-uri' type='s'><default>'file://"
            << wall("cinnamon-default.png")
            << "'</default></key>\n"
               " </schema>\n"
               "</schemalist>\n";
        gchar* argv[] = {const_cast<gchar*>("glib-compile-schemas"), const_cast<gchar*>(dir.c_str()),
                         nullptr};
        // Starts as a failure. The variable is set only if the tool was started and exited with 0;
        // otherwise the schemas stay unknown and the tests that ask schema() for them are skipped.
        gint status = 1;
        if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                         &status, nullptr) &&
            status == 0)
            setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1);
    }
    static bool schema(const char* id) {
        // TRUE also searches the parent sources, so a schema is found whether it was compiled by
        // the test or installed on the system.
        GSettingsSchemaSource* src = g_settings_schema_source_get_default();
        GSettingsSchema* s = src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
        if (s)
            g_settings_schema_unref(s);
        return s != nullptr;
    }
    // A stand-in xfconf-query first on PATH, printing `listing` (or hanging when asked to).
    static void fake_xfconf(const std::string& listing, bool hang = false) {
        const fs::path bin = *s_dir / "bin";
        fs::create_directories(bin);
        // The listing goes into a file of its own that the script prints with cat, so its text
        // needs no shell quoting.
        const fs::path text = *s_dir / "xfconf-listing.txt";
        std::ofstream(text) << listing;
        // When hanging, exec replaces the shell with sleep, so stopping the child stops the sleep
        // itself and cat is not reached. Its 20 seconds are far beyond the 800 ms the lookup
        // allows.
        std::ofstream(bin / "xfconf-query")
            << "#!/bin/sh\n"
            << (hang ? "exec sleep 20\n" : "") << "cat '" << text.string() << "'\n";
        fs::permissions(bin / "xfconf-query", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(*s_dir); }

    // The text is not a real image, which is enough because usable_picture looks at the extension
    // and the file type but not at the contents.
    static std::string wall(const char* name) {
        fs::path p = *s_dir / "walls" / name;
        std::ofstream(p) << "picture";
        return p.string();
    }
    static bool gnome_schema() {
        GSettingsSchemaSource* src = g_settings_schema_source_get_default();
        GSettingsSchema* s =
            src ? g_settings_schema_source_lookup(src, "org.gnome.desktop.background", TRUE) : nullptr;
        if (s)
            g_settings_schema_unref(s);
        return s != nullptr;
    }
    // g_settings_new aborts when the schema is not installed, so tests check for it first. The
    // sync makes sure the value is written before the lookup opens settings of its own.
    static void set_key(const char* schema, const char* key, const char* value) {
        GSettings* s = g_settings_new(schema);
        g_settings_set_string(s, key, value);
        g_settings_sync();
        g_object_unref(s);
    }
    static inline fs::path* s_dir = nullptr;
};

// A root background pixmap of one colour, published as _XROOTPMAP_ID for as long as the object lives.
class RootPixmap {
  public:
    // Uses a separate connection, so to GDK the pixmap belongs to another client, as a real
    // wallpaper setter's would. If the connection fails, m_dpy stays null and ok() reports it.
    explicit RootPixmap(unsigned long rgb) {
        m_dpy = XOpenDisplay(nullptr);
        if (!m_dpy)
            return;
        Window root = DefaultRootWindow(m_dpy);
        const int screen = DefaultScreen(m_dpy);
        m_pixmap = XCreatePixmap(m_dpy, root, DisplayWidth(m_dpy, screen), DisplayHeight(m_dpy, screen),
                                 DefaultDepth(m_dpy, screen));
        GC gc = XCreateGC(m_dpy, m_pixmap, 0, nullptr);
        XSetForeground(m_dpy, gc, rgb);
        XFillRectangle(m_dpy, m_pixmap, gc, 0, 0, DisplayWidth(m_dpy, screen), DisplayHeight(m_dpy, screen));
        XFreeGC(m_dpy, gc);
        m_atom = XInternAtom(m_dpy, "_XROOTPMAP_ID", False);
        // Format 32 data is passed to Xlib as an array of longs. Pixmap is itself an unsigned
        // long, so its address can be handed over directly.
        XChangeProperty(m_dpy, root, m_atom, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&m_pixmap), 1);
        // The requests must have reached the server before the lookup reads the property over its
        // own connection.
        XSync(m_dpy, False);
    }
    ~RootPixmap() {
        if (!m_dpy)
            return;
        // The property goes first, so that it does not name a pixmap that has already been freed.
        XDeleteProperty(m_dpy, DefaultRootWindow(m_dpy), m_atom);
        XFreePixmap(m_dpy, m_pixmap);
        XCloseDisplay(m_dpy);
    }
    bool ok() const { return m_dpy != nullptr; }
    void drop_pixmap_keep_property() {
        XFreePixmap(m_dpy, m_pixmap);
        XSync(m_dpy, False);
        // The destructor frees m_pixmap again, and freeing a dead id would raise an X error on
        // this connection. The 1x1 pixmap gives it a live one, while the property keeps the old
        // id.
        m_pixmap =
            XCreatePixmap(m_dpy, DefaultRootWindow(m_dpy), 1, 1, DefaultDepth(m_dpy, DefaultScreen(m_dpy)));
    }

  private:
    Display* m_dpy = nullptr;
    Pixmap m_pixmap = 0;
    Atom m_atom = 0;
};

TEST_F(Wallpaper, GnomeKeySetByTheUserIsUsedWithItsExtensionInAnyCase) {
    if (!gnome_schema())
        GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
    // The extension is compared as "heic", yet the returned path must keep "Sea.HEIC" as it is on
    // disk. No desktop is named, so the value counts because the user set it.
    const std::string sea = wall("Sea.HEIC");
    gchar* uri = g_filename_to_uri(sea.c_str(), nullptr, nullptr);
    set_key("org.gnome.desktop.background", "picture-uri", uri);
    g_free(uri);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), sea);
}

TEST_F(Wallpaper, DarkPreferenceReadsTheDarkKey) {
    if (!gnome_schema())
        GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
    // Both pictures exist and both keys are set, so the colour scheme alone decides between them.
    const std::string light = wall("light.png"), dark = wall("dark.png");
    set_key("org.gnome.desktop.background", "picture-uri", ("file://" + light).c_str());
    set_key("org.gnome.desktop.background", "picture-uri-dark", ("file://" + dark).c_str());
    GSettings* iface = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_enum(iface, "color-scheme", 1); // prefer-dark
    g_settings_sync();
    g_object_unref(iface);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), dark);
}

TEST_F(Wallpaper, KeyNamingAFolderOrAFileWithoutExtensionGivesNoPicture) {
    if (!gnome_schema())
        GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
    // Neither "sea" nor the folder "walls" has an extension, so both are turned down before any
    // file is opened. With no root pixmap published, the lookup then has nothing left.
    const std::string plain = wall("sea");
    for (std::string value : {"file://" + plain, "file://" + (*s_dir / "walls").string()}) {
        set_key("org.gnome.desktop.background", "picture-uri", value.c_str());
        EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), std::nullopt) << value;
    }
}

TEST_F(Wallpaper, RootPixmapIsSavedAsPngOfTheDisplayUnderThePoint) {
    RootPixmap root(0x336699);
    ASSERT_TRUE(root.ok());
    // Inside the display and outside every display (the first display then).
    for (Point p : {Point{10, 10}, Point{-5000, -5000}}) {
        auto path = platform().wallpaper_for_point(p);
        ASSERT_TRUE(path) << "point " << p.x;
        EXPECT_EQ(fs::path(*path), *s_dir / "cache" / "net.velmor.corvanetools" / "wallpaper.png");
        std::ifstream in(*path, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto img = decode_image(bytes);
        ASSERT_TRUE(img) << img.error();
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        // Comparing with the whole X screen expects the first display to cover it, since the saved
        // picture is cropped to one display.
        EXPECT_EQ(int(img->width), DisplayWidth(d, DefaultScreen(d)));
        EXPECT_EQ(int(img->height), DisplayHeight(d, DefaultScreen(d)));
        XCloseDisplay(d);
        // Points at column 7 of the middle row, four bytes per pixel. For 1280x1024 that is (512 *
        // 1280 + 7) * 4 = 2621468. The expected bytes are the red, green and blue of 0x336699, so
        // swapped channels would show.
        const std::uint8_t* px = img->pixels.data() + (std::size_t(img->height / 2) * img->width + 7) * 4;
        EXPECT_EQ(px[0], 0x33);
        EXPECT_EQ(px[1], 0x66);
        EXPECT_EQ(px[2], 0x99);
        EXPECT_EQ(px[3], 255);
        // Removed so that the second point has to write the file again instead of passing on what
        // the first one left.
        fs::remove(*path);
    }
}

TEST_F(Wallpaper, ADesktopsDefaultCountsOnlyWhileThatDesktopRuns) {
    if (!schema("org.mate.background"))
        GTEST_SKIP() << "the test schemas could not be compiled";
    // Both default pictures exist and would pass the check, but no user value is stored, so
    // read_key gives none for either desktop.
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), std::nullopt)
        << "no desktop named: defaults say nothing";
    // The upper-case name also covers the folding in desktop_is. No key is written here, so the
    // path can come only from the schema's default.
    setenv("XDG_CURRENT_DESKTOP", "MATE", 1);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}),
              (*s_dir / "walls" / "mate-default.jpg").string());
    setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}),
              (*s_dir / "walls" / "cinnamon-default.png").string());
}

TEST_F(Wallpaper, TheRunningDesktopsKeyWinsOverAnotherDesktopsUserValue) {
    if (!schema("org.cinnamon.desktop.background") || !gnome_schema())
        GTEST_SKIP() << "schemas missing";
    const std::string gnome = wall("gnome.png"), cinnamon = wall("cinnamon.webp");
    set_key("org.gnome.desktop.background", "picture-uri", ("file://" + gnome).c_str());
    set_key("org.cinnamon.desktop.background", "picture-uri", ("file://" + cinnamon).c_str());
    // With no desktop named, all three sources go through the user-value pass in array order, and
    // GNOME stands before Cinnamon.
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), gnome) << "no desktop named: the first set key";
    // Cinnamon is written first on purpose: the order of the sources decides, not the order within
    // the variable.
    setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon:GNOME", 1);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), gnome)
        << "both desktops named: GNOME's key first";
    setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), cinnamon);
}

TEST_F(Wallpaper, MatePathKeySetByTheUserIsUsed) {
    if (!schema("org.mate.background"))
        GTEST_SKIP() << "the test schemas could not be compiled";
    // This key holds a plain path and not a URI, so it takes the branch for values that start with
    // "/".
    const std::string mate = wall("Mate.TIFF");
    set_key("org.mate.background", "picture-filename", mate.c_str());
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), mate);
}

TEST_F(Wallpaper, XfceLastImageOfTheMonitorUnderThePointIsPreferred) {
    const auto monitors = list_monitors();
    ASSERT_FALSE(monitors.empty());
    const std::string name = monitors.front().name.value_or("screen");
    const std::string other = wall("other.jpg"), mine = wall("mine.png");
    // The other monitor's entry comes first, so taking the first match would return other.jpg. The
    // color-style line has the right monitor but does not end in "/last-image" and must be passed
    // over.
    fake_xfconf("/backdrop/screen0/monitorELSEWHERE/workspace0/last-image  " + other + "\n" +
                "/backdrop/screen0/monitor" + name + "/workspace0/color-style  0\n" +
                "/backdrop/screen0/monitor" + name + "/workspace0/last-image  " + mine + "\n");
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), std::nullopt)
        << "xfconf is asked only under XFCE";
    setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), mine);
}

TEST_F(Wallpaper, AnXfconfThatHangsIsGivenUpAndTheLookupGoesOn) {
    RootPixmap root(0x445566);
    ASSERT_TRUE(root.ok());
    // The listing names a usable picture, so a lookup that waited for the output would return
    // x.png. Getting wallpaper.png instead shows that it gave up and went on to the root pixmap.
    fake_xfconf("/backdrop/screen0/monitorX/workspace0/last-image  " + wall("x.png") + "\n", true);
    setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    auto path = platform().wallpaper_for_point(Point{10, 10});
    EXPECT_EQ(path, (*s_dir / "cache" / "net.velmor.corvanetools" / "wallpaper.png").string());
}

TEST_F(Wallpaper, NoDesktopSettingAndNoRootPixmapGivesNone) {
    EXPECT_EQ(platform().wallpaper_for_point(Point{10, 10}), std::nullopt);
}

TEST_F(Wallpaper, FreedRootPixmapIsAnXErrorNotACrash) {
    RootPixmap root(0x102030);
    ASSERT_TRUE(root.ok());
    // XGetGeometry now fails on the id the property still holds. The error is caught by the GDK
    // trap; Xlib's default handler would end the process.
    root.drop_pixmap_keep_property();
    auto path = platform().wallpaper_for_point(Point{10, 10});
    EXPECT_EQ(path, std::nullopt) << "the property still names the freed pixmap";
}

} // namespace
