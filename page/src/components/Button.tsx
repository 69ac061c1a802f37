import type { ButtonHTMLAttributes, ReactNode } from 'react';

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant: 'outlined' | 'contained';
  size: 'small' | 'medium' | 'large';
  startIcon?: ReactNode;
}

/** A text button in the page's look (styles/base.css); a disabled one leaves the tab order. */
export function Button({ variant, size, startIcon, className, disabled, children, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${variant}`, `btn-${size}`];
  if (className) classes.push(className);
  return (
    <button type="button" className={classes.join(' ')} disabled={disabled} tabIndex={disabled ? -1 : 0} {...rest}>
      {startIcon && <span className="btn-start-icon">{startIcon}</span>}
      {children}
    </button>
  );
}
