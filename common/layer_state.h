// Resets of the utility layer's caches, called by UtilityLayerInit so that every load of the
// image starts with empty caches. Not for use elsewhere.
#pragma once

void ResetConfigTableCaches();
void ResetPcdCache();
void ResetStatusCodeCache();
void ResetHiiStringCache();
void ResetTraceWriter();
