/* The header on its own, as strict C99 with every warning an error and no
 * feature-test macro: its layout checks run here. */
#include "libvelmora/libvelmora.h"

int velmora_header_alone_iocb_size(void);

int velmora_header_alone_iocb_size(void) { return (int)sizeof(velmora_iocb); }
