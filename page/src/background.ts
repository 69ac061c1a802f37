// The window's background picture. The window is 960 x 680 and the picture
// covers it, so at one device pixel per CSS pixel a 1408 x 768 picture is
// already more than enough; the full 2816 x 1536 one is fetched (and decoded,
// 17 MB of pixels) only on high-density screens. Both are lossless WebP,
// about half the size of the PNG they were made from.
import standard from './assets/window_bg-1x.webp';
import dense from './assets/window_bg-2x.webp';

export const backgroundUrls = { standard, dense } as const;

export const backgroundImage = `image-set(url("${standard}") 1x, url("${dense}") 2x)`;
