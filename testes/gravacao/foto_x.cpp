// telvo_foto_x DISPLAY ARQUIVO.png: one PNG of the whole X screen (through
// GStreamer's ximagesrc), for tests that look at native windows, such as a
// dialog the page cannot see. Exit status 0 when the file was written.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: telvo_foto_x DISPLAY ARQUIVO.png\n");
    return 2;
  }
  // ximagesrc opens $DISPLAY whatever display-name says.
  setenv("DISPLAY", argv[1], 1);
  gst_init(&argc, &argv);
  GstElement* pipe = gst_parse_launch(
      "ximagesrc name=x num-buffers=1 use-damage=false show-pointer=true ! videoconvert ! pngenc ! "
      "filesink name=f",
      nullptr);
  if (!pipe) return 1;
  GstElement* x = gst_bin_get_by_name(GST_BIN(pipe), "x");
  g_object_set(x, "display-name", argv[1], nullptr);
  gst_object_unref(x);
  GstElement* f = gst_bin_get_by_name(GST_BIN(pipe), "f");
  g_object_set(f, "location", argv[2], nullptr);
  gst_object_unref(f);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return ok ? 0 : 1;
}
