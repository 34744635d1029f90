/* A test-only stand-in for the board's Rockchip encoder element
 * "mpph264enc": a bin around x264enc with ghost pads, exposing the
 * properties the camera source sets. "bps" drives x264enc's bitrate (kbit/s)
 * and "gop" its keyframe interval; the others are stored and read back.
 * Loaded from GST_PLUGIN_PATH by the camera tests only. */
#define PACKAGE "vehicle-agent-tests"
#include <gst/gst.h>

#define TYPE_FAKE_MPP (fake_mpp_get_type())
G_DECLARE_FINAL_TYPE(FakeMpp, fake_mpp, FAKE, MPP, GstBin)

struct _FakeMpp {
    GstBin parent;
    /* The child encoder is created in fake_mpp_init and handed to the bin by gst_bin_add, so the
       bin's reference keeps it alive and this pointer is not unreffed separately. */
    GstElement *x264;
    /* These fields hold every integer property, reached through int_field; only bps and gop are
       also pushed into the child encoder, and the rest are just kept so a get returns what was
       set. */
    gint gop, rc_mode, bps, bps_min, bps_max, header_mode, profile, level;
    gint qp_min, qp_min_i, qp_max, qp_max_i;
    guint64 min_force_key_unit_interval;
    gboolean qos, zero_copy_pkt;
};

G_DEFINE_TYPE(FakeMpp, fake_mpp, GST_TYPE_BIN)

enum {
    PROP_0, PROP_GOP, PROP_RC_MODE, PROP_BPS, PROP_BPS_MIN, PROP_BPS_MAX, PROP_HEADER_MODE, PROP_PROFILE,
    PROP_LEVEL, PROP_QP_MIN, PROP_QP_MIN_I, PROP_QP_MAX, PROP_QP_MAX_I, PROP_MIN_FKU, PROP_QOS, PROP_ZERO_COPY,
};

/* Maps a property id to its gint field so set_property and get_property share one table; it
   returns NULL for the uint64 and boolean ids, which then fall through to each caller's switch. A
   new integer property needs a case here and an install_int call in class_init. */
static gint *int_field(FakeMpp *self, guint id) {
    switch (id) {
    case PROP_GOP: return &self->gop;
    case PROP_RC_MODE: return &self->rc_mode;
    case PROP_BPS: return &self->bps;
    case PROP_BPS_MIN: return &self->bps_min;
    case PROP_BPS_MAX: return &self->bps_max;
    case PROP_HEADER_MODE: return &self->header_mode;
    case PROP_PROFILE: return &self->profile;
    case PROP_LEVEL: return &self->level;
    case PROP_QP_MIN: return &self->qp_min;
    case PROP_QP_MIN_I: return &self->qp_min_i;
    case PROP_QP_MAX: return &self->qp_max;
    case PROP_QP_MAX_I: return &self->qp_max_i;
    default: return NULL;
    }
}

static void fake_mpp_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    FakeMpp *self = FAKE_MPP(object);
    gint *field = int_field(self, id);
    if (field != NULL) {
        *field = g_value_get_int(value);
        /* Integer division drops the remainder: a bps of 2500000 gives a bitrate of 2500, and 2500
           gives 2. The stored bps keeps the exact value, so reading "bps" back is not rounded. */
        if (id == PROP_BPS) g_object_set(self->x264, "bitrate", (guint)(self->bps / 1000), NULL);
        /* The group-of-pictures length becomes the child's maximum keyframe interval one for one,
           so a gop of 30 allows at most 30 frames between keyframes. */
        if (id == PROP_GOP) g_object_set(self->x264, "key-int-max", (guint)self->gop, NULL);
        return;
    }
    switch (id) {
    case PROP_MIN_FKU: self->min_force_key_unit_interval = g_value_get_uint64(value); break;
    case PROP_QOS: self->qos = g_value_get_boolean(value); break;
    case PROP_ZERO_COPY: self->zero_copy_pkt = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

/* Every value comes from the stored fields, none from the child encoder, so a get returns exactly
   what the last set wrote, or 0 and FALSE before any set. */
static void fake_mpp_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    FakeMpp *self = FAKE_MPP(object);
    gint *field = int_field(self, id);
    if (field != NULL) {
        g_value_set_int(value, *field);
        return;
    }
    switch (id) {
    case PROP_MIN_FKU: g_value_set_uint64(value, self->min_force_key_unit_interval); break;
    case PROP_QOS: g_value_set_boolean(value, self->qos); break;
    case PROP_ZERO_COPY: g_value_set_boolean(value, self->zero_copy_pkt); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

/* Runs for each new instance before any property is set, so the child's low-latency settings are
   in place before the first bps or gop write reaches it. */
static void fake_mpp_init(FakeMpp *self) {
    self->x264 = gst_element_factory_make("x264enc", "x264");
    /* tune and speed-preset are flag and enum properties, so they are set from their string nicks
       through gst_util_set_object_arg instead of g_object_set. */
    gst_util_set_object_arg(G_OBJECT(self->x264), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(self->x264), "speed-preset", "ultrafast");
    g_object_set(self->x264, "byte-stream", TRUE, NULL);
    gst_bin_add(GST_BIN(self), self->x264);
    /* Ghost pads named sink and src expose the child's pads, so pipelines link to the bin as if it
       were a single encoder element. */
    GstPad *sink = gst_element_get_static_pad(self->x264, "sink");
    GstPad *src = gst_element_get_static_pad(self->x264, "src");
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", src));
    /* gst_element_get_static_pad returned a reference to each pad; the ghost pads hold their own
       targets, so these references are dropped here. */
    gst_object_unref(sink);
    gst_object_unref(src);
}

/* Every integer property shares the full gint range and a default of 0, and its name doubles as
   nick and blurb. */
static void install_int(GObjectClass *klass, guint id, const char *name) {
    g_object_class_install_property(klass, id, g_param_spec_int(name, name, name, G_MININT, G_MAXINT, 0,
                                                                G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static void fake_mpp_class_init(FakeMppClass *klass) {
    GObjectClass *object = G_OBJECT_CLASS(klass);
    object->set_property = fake_mpp_set_property;
    object->get_property = fake_mpp_get_property;
    install_int(object, PROP_GOP, "gop");
    install_int(object, PROP_RC_MODE, "rc-mode");
    install_int(object, PROP_BPS, "bps");
    install_int(object, PROP_BPS_MIN, "bps-min");
    install_int(object, PROP_BPS_MAX, "bps-max");
    install_int(object, PROP_HEADER_MODE, "header-mode");
    install_int(object, PROP_PROFILE, "profile");
    install_int(object, PROP_LEVEL, "level");
    install_int(object, PROP_QP_MIN, "qp-min");
    install_int(object, PROP_QP_MIN_I, "qp-min-i");
    install_int(object, PROP_QP_MAX, "qp-max");
    install_int(object, PROP_QP_MAX_I, "qp-max-i");
    g_object_class_install_property(object, PROP_MIN_FKU,
        g_param_spec_uint64("min-force-key-unit-interval", "fku", "fku", 0, G_MAXUINT64, 0,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(object, PROP_QOS,
        g_param_spec_boolean("qos", "qos", "qos", FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(object, PROP_ZERO_COPY,
        g_param_spec_boolean("zero-copy-pkt", "zcp", "zcp", FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    /* Element metadata has to be set in class_init for gst_element_register to accept the type. */
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Fake MPP H.264 encoder", "Codec/Encoder/Video",
                                          "x264enc behind mpph264enc's properties (tests only)", "vehicle-agent");
}

static gboolean plugin_init(GstPlugin *plugin) {
    /* With GST_RANK_NONE, autoplugging never picks this element; only a request by the exact
       factory name mpph264enc creates it. */
    return gst_element_register(plugin, "mpph264enc", GST_RANK_NONE, TYPE_FAKE_MPP);
}

/* This exports the plugin descriptor that the registry reads when it scans the plugin path; the
   PACKAGE define at the top is needed by this macro. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mpph264encfake, "test stand-in for mpph264enc", plugin_init,
                  "1.0", "LGPL", "vehicle-agent", "https://invalid/")
