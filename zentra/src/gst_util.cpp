/*
 * Starts GStreamer on first use, checks that elements are installed, and builds and tears down
 * pipelines from text descriptions. The check and the builder go through gstReady() themselves, so
 * callers need no start-up call first. A pipeline from gstPipeline() belongs to the caller, who
 * gives it up through gstDispose().
 */
#include <gst/gst.h>

#include "gst_util.h"

#include "log.h"

#include <mutex>

namespace zentra::internal {

bool gstReady()
{
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        GError *error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error);
        if (!ok)
            qCWarning(lcZentra) << "zentra: GStreamer does not start:" << (error ? error->message : "");
        if (error)
            g_error_free(error);
    });
    return ok;
}

bool gstHasElements(std::initializer_list<const char *> names, const char *what)
{
    if (!gstReady())
        return false;
    for (const char *name : names) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (!factory) {
            qCWarning(lcZentra) << "zentra: GStreamer element" << name << "is missing;" << what;
            return false;
        }
        gst_object_unref(factory);
    }
    return true;
}

GstElement *gstPipeline(const char *description, const char *what)
{
    if (!gstReady())
        return nullptr;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description, &error);
    if (error) {
        qCWarning(lcZentra) << "zentra: cannot build" << what << ":" << error->message;
        g_error_free(error);
        // The parser can report an error and still return a partly built pipeline, which has to be
        // released too.
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    if (!GST_IS_PIPELINE(pipeline)) {
        // A description of one element gives that element alone.
        GstElement *outer = gst_pipeline_new(nullptr);
        // The bin takes over the element's floating reference, so the caller has only the outer
        // pipeline to release.
        gst_bin_add(GST_BIN(outer), pipeline);
        pipeline = outer;
    }
    return pipeline;
}

void gstDispose(GstElement **pipeline)
{
    if (!*pipeline)
        return;
    // GStreamer wants an element in the NULL state before its last reference goes.
    gst_element_set_state(*pipeline, GST_STATE_NULL);
    gst_object_unref(*pipeline);
    *pipeline = nullptr;
}

} // namespace zentra::internal
