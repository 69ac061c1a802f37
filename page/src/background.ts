// The window's background picture. The window is 960 x 680, and each picture
// is the painting already scaled to cover exactly that (scripts/make-background.mjs):
// 960 x 680 at one device pixel per CSS pixel, 1920 x 1360 fetched (and
// decoded) only on high-density screens.
import standard from './assets/window_bg-1x.jpg';
import dense from './assets/window_bg-2x.jpg';

export const backgroundImage = `image-set(url("${standard}") 1x, url("${dense}") 2x)`;
