// Marks the few symbols an image exports. In the efi flavour the PE image has only its entry
// point (set by the linker), so this is empty; in the host flavour the shared object exports the
// entry point and the hardware seam pointer, and nothing else.
#pragma once

#if defined(HOST_FLAVOUR)
#define IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define IMAGE_EXPORT
#endif
