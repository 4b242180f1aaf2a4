#pragma once

// Screens ask for the family "微软雅黑". Where it is not installed, fontconfig (or the platform's
// font database) falls back to one of the usual CJK families, so Chinese text always renders.
void installAppFont();
