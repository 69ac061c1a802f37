import { createTheme } from '@mui/material/styles';

import {
  DISABLED_LABEL_ALPHA,
  DISABLED_VEIL_ALPHA,
  ERROR_RED,
  GOLD,
  GOLD_DARK,
  GOLD_LIGHT,
  PAGE_BACKGROUND,
} from './palette';

export { DISABLED_LABEL_ALPHA, DISABLED_VEIL_ALPHA, ERROR_RED, GOLD, GOLD_DARK, GOLD_LIGHT, PAGE_BACKGROUND } from './palette';

const veil = `rgba(10, 10, 12, ${DISABLED_VEIL_ALPHA})`;

const FOCUS_RING = { outline: `2px solid ${GOLD}`, outlineOffset: 2 } as const;

export const theme = createTheme({
  palette: {
    mode: 'dark',
    primary: { main: GOLD, light: GOLD_LIGHT, dark: GOLD_DARK },
    background: { default: PAGE_BACKGROUND },
    text: { primary: '#ffffff', secondary: '#a0a0a0' },
    error: { main: ERROR_RED },
    action: { disabled: 'rgba(255, 255, 255, 0.3)', disabledBackground: 'rgba(255, 255, 255, 0.12)' },
  },
  typography: {
    fontFamily: "'Outfit', sans-serif",
    fontWeightLight: 300,
    fontWeightRegular: 400,
    fontWeightMedium: 500,
    fontWeightBold: 700,
    h6: { fontSize: '1.25rem', lineHeight: 1.6, fontWeight: 500, letterSpacing: '0.0075em' },
    subtitle1: { fontSize: '1rem', lineHeight: 1.75, fontWeight: 400, letterSpacing: '0.00938em' },
    body1: { fontSize: '1rem', lineHeight: 1.5, fontWeight: 400, letterSpacing: '0.00938em' },
    body2: { fontSize: '0.875rem', lineHeight: 1.43, fontWeight: 400, letterSpacing: '0.01071em' },
    caption: { fontSize: '0.75rem', lineHeight: 1.66, fontWeight: 400, letterSpacing: '0.03333em' },
    button: { fontSize: '0.875rem', lineHeight: 1.75, fontWeight: 600, letterSpacing: '0.02857em', textTransform: 'none' },
  },
  shape: { borderRadius: 12 },
  components: {
    MuiCssBaseline: {
      // The dialog is mounted beside the frame, not in it: selection is off for the whole document.
      styleOverrides: { body: { userSelect: 'none', WebkitUserSelect: 'none' } },
    },
    // One visible focus ring for every control; the focus ripple (a dark
    // ellipse on the gold buttons) is off.
    MuiButtonBase: {
      styleOverrides: { root: { '&.Mui-focusVisible': FOCUS_RING } },
    },
    MuiButton: {
      defaultProps: { disableFocusRipple: true },
      styleOverrides: {
        root: { textTransform: 'none', fontWeight: 600, borderRadius: 12 },
        containedPrimary: {
          background: `linear-gradient(135deg, ${GOLD} 0%, ${GOLD_DARK} 100%)`,
          color: '#000',
          '&:hover': { background: `linear-gradient(135deg, ${GOLD_LIGHT} 0%, ${GOLD} 100%)` },
          '&.Mui-disabled': {
            color: `rgba(255, 255, 255, ${DISABLED_LABEL_ALPHA})`,
            background: `linear-gradient(${veil}, ${veil}), linear-gradient(135deg, ${GOLD} 0%, ${GOLD_DARK} 100%)`,
            pointerEvents: 'none',
            boxShadow: 'none',
          },
        },
        outlined: { borderWidth: 1, borderStyle: 'solid' },
      },
    },
    MuiIconButton: {
      defaultProps: { size: 'small', disableFocusRipple: true },
      styleOverrides: { root: { border: 'none', '& .MuiSvgIcon-root': { fontSize: 20 } } },
    },
    MuiLinearProgress: {
      styleOverrides: {
        root: { height: 6, borderRadius: 10, backgroundColor: 'rgba(255, 255, 255, 0.05)' },
        bar: { borderRadius: 10, backgroundColor: GOLD },
      },
    },
    // The thumb's focus ring reaches past the switch's own box.
    MuiSwitch: {
      styleOverrides: { root: { overflow: 'visible' } },
    },
    MuiDialog: {
      styleOverrides: {
        // The focus trap focuses the container when the dialog opens; the
        // ring belongs to the controls, as everywhere else on the page.
        container: { '&:focus': { outline: 'none' } },
        paper: {
          '&:focus': { outline: 'none' },
          backgroundImage: 'none',
          background: 'rgba(20, 20, 24, 0.95)',
          backdropFilter: 'blur(20px)',
          border: '1px solid rgba(255, 255, 255, 0.1)',
          borderRadius: 12,
        },
      },
    },
    MuiBackdrop: {
      styleOverrides: { root: { '&:not(.MuiBackdrop-invisible)': { backgroundColor: 'rgba(0, 0, 0, 0.5)' } } },
    },
  },
});
