// Colours shared by the first screen's stylesheet (as custom properties in
// styles/base.css) and the settings dialog's MUI theme. Kept apart from the
// theme so the first script does not pull in MUI's theme machinery.
export const GOLD = '#f2af4e';
export const GOLD_LIGHT = '#f5c47a';
export const GOLD_DARK = '#c98a2e';
export const ERROR_RED = '#f44336';
export const PAGE_BACKGROUND = '#0a0a0c';

// A disabled filled button keeps its gold gradient under a veil of the page
// colour, and its label is pale rather than faint: at the usual disabled text
// colour (white at 30 %) the label on gold reads at about 1.3 : 1.
export const DISABLED_VEIL_ALPHA = 0.6;
export const DISABLED_LABEL_ALPHA = 0.55;
