// The functions of libxcb (and of libxcb-xkb, where its headers are) that
// the X keyboard uses, found at run time: the game starts and plays without
// either library.
#pragma once

#include <xcb/xcb.h>
#if __has_include(<xcb/xkb.h>)
// The header names a field `explicit`, a word of C++: renamed while it is
// read, which clang would otherwise refuse.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#define QUORVEL_XKB 1
#endif

namespace posix {

// The functions of libxcb the source uses, found at run time.
struct Xcb {
    xcb_connection_t* (*connect)(const char*, int*);
    void (*disconnect)(xcb_connection_t*);
    int (*connection_has_error)(xcb_connection_t*);
    int (*get_file_descriptor)(xcb_connection_t*);
    const xcb_setup_t* (*get_setup)(xcb_connection_t*);
    xcb_screen_iterator_t (*setup_roots_iterator)(const xcb_setup_t*);
    void (*screen_next)(xcb_screen_iterator_t*);
    int (*flush)(xcb_connection_t*);
    xcb_generic_event_t* (*poll_for_event)(xcb_connection_t*);
    const xcb_query_extension_reply_t* (*get_extension_data)(xcb_connection_t*, xcb_extension_t*);
    xcb_query_keymap_cookie_t (*query_keymap)(xcb_connection_t*);
    xcb_query_keymap_reply_t* (*query_keymap_reply)(xcb_connection_t*, xcb_query_keymap_cookie_t,
                                                    xcb_generic_error_t**);
    xcb_get_input_focus_cookie_t (*get_input_focus)(xcb_connection_t*);
    xcb_get_input_focus_reply_t* (*get_input_focus_reply)(xcb_connection_t*,
                                                          xcb_get_input_focus_cookie_t,
                                                          xcb_generic_error_t**);
    xcb_query_pointer_cookie_t (*query_pointer)(xcb_connection_t*, xcb_window_t);
    xcb_query_pointer_reply_t* (*query_pointer_reply)(xcb_connection_t*, xcb_query_pointer_cookie_t,
                                                      xcb_generic_error_t**);
    xcb_void_cookie_t (*change_window_attributes)(xcb_connection_t*, xcb_window_t, uint32_t,
                                                  const void*);
    xcb_get_keyboard_mapping_cookie_t (*get_keyboard_mapping)(xcb_connection_t*, xcb_keycode_t,
                                                              uint8_t);
    xcb_get_keyboard_mapping_reply_t* (*get_keyboard_mapping_reply)(
        xcb_connection_t*, xcb_get_keyboard_mapping_cookie_t, xcb_generic_error_t**);
    xcb_keysym_t* (*get_keyboard_mapping_keysyms)(const xcb_get_keyboard_mapping_reply_t*);
    int (*get_keyboard_mapping_keysyms_length)(const xcb_get_keyboard_mapping_reply_t*);
    xcb_query_tree_cookie_t (*query_tree)(xcb_connection_t*, xcb_window_t);
    xcb_query_tree_reply_t* (*query_tree_reply)(xcb_connection_t*, xcb_query_tree_cookie_t,
                                                xcb_generic_error_t**);
    xcb_window_t* (*query_tree_children)(const xcb_query_tree_reply_t*);
    int (*query_tree_children_length)(const xcb_query_tree_reply_t*);
    xcb_intern_atom_cookie_t (*intern_atom)(xcb_connection_t*, uint8_t, uint16_t, const char*);
    xcb_intern_atom_reply_t* (*intern_atom_reply)(xcb_connection_t*, xcb_intern_atom_cookie_t,
                                                  xcb_generic_error_t**);
    xcb_get_property_cookie_t (*get_property)(xcb_connection_t*, uint8_t, xcb_window_t, xcb_atom_t,
                                              xcb_atom_t, uint32_t, uint32_t);
    xcb_get_property_reply_t* (*get_property_reply)(xcb_connection_t*, xcb_get_property_cookie_t,
                                                    xcb_generic_error_t**);
    void* (*get_property_value)(const xcb_get_property_reply_t*);
    int (*get_property_value_length)(const xcb_get_property_reply_t*);
};

#ifdef QUORVEL_XKB
// The few functions of libxcb-xkb: the state events of the Shift keys.
struct XcbXkb {
    xcb_extension_t* id;
    xcb_xkb_use_extension_cookie_t (*use_extension)(xcb_connection_t*, uint16_t, uint16_t);
    xcb_xkb_use_extension_reply_t* (*use_extension_reply)(xcb_connection_t*,
                                                          xcb_xkb_use_extension_cookie_t,
                                                          xcb_generic_error_t**);
    xcb_void_cookie_t (*select_events)(xcb_connection_t*, xcb_xkb_device_spec_t, uint16_t, uint16_t,
                                       uint16_t, uint16_t, uint16_t, const void*);
};
#endif

// Each false when the library or one of its functions is missing.
bool loadXcb(Xcb& x);
#ifdef QUORVEL_XKB
bool loadXcbXkb(XcbXkb& k);
#endif

} // namespace posix
