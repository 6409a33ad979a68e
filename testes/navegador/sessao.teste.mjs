// The program's session page against the real agent, relay and ID server:
// every refusal with the text the technician reads, the identity box, and a
// view-only session. Inside a network namespace with only loopback.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_SESSAO', {
  nome: 'janela da sessão: recusas e identidade dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (m.pronto() ? '' : 'faltam telvo-id/telvo-rele/telvo-agente-teste (TELVO_BUILD), ca-dev ou /usr/bin/chromium'),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-sessao-e2e-');
  // Screenshots go to $TELVO_CAPTURAS when set (kept), else the bench's folder.
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);
  let nav = null, ag = null, id = '';
  before(async () => {
    nav = await pg.abrirNavegadorProduto();
    ({ ag, id } = await m.agenteRegistrado(banca.id.base));
  });
  after(async () => {
    if (ag) await ag.parar();
    if (nav) await nav.fechar();
  });

  const fins = () => ag.linhas.filter((l) => l.evento === 'fim').length;
  async function depoisDoFim(antes) {
    for (let i = 0; i < 150 && fins() <= antes; i++) await m.esperaMs(100);
  }
  // Opens a session; returns the page and what it shows once it settles.
  async function abrir(o = {}, pronto = (x) => x.liberado || x.ponto.includes('mau')) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec, o.modo || 'mexer');
    const pagina = await nav.abrir({ bilhete: s.bilhete, tec, ...o, ...(o.outraChave ? { tec: m.parDeChaves() } : {}) });
    const r = await pg.esperarPagina(pagina, pronto, 20000);
    return { pagina, r: r || await pg.lerPagina(pagina), s, tec };
  }

  test('recusas: prova errada, impressão trocada, relé que cai, relé com erro', async () => {
    let n = fins();
    let { pagina, r, s } = await abrir({ rele: 'prova' });
    assert.equal(r.estado, 'recusado: a máquina NÃO provou quem é (assinatura não confere)');
    assert.ok(!r.pareado);
    await pagina.close();
    await depoisDoFim(n);

    n = fins();
    ({ pagina, r, s } = await abrir({ rele: 'impressao' }));
    // The engine refuses a certificate that is not the one the answer names:
    // either as the encrypted link failing or the connection dropping.
    assert.match(r.estado, /^recusado: (a conexão cifrada \(DTLS\) falhou|a conexão caiu)$/);
    await pagina.close();
    await depoisDoFim(n);

    // The relay drops before the machine proved itself: the page says so.
    n = fins();
    ({ pagina, r } = await abrir({ rele: 'cair' }));
    assert.equal(r.estado, 'desconectado');
    assert.equal(await pagina.evaluate(() => document.getElementById('estadoTitulo').textContent), 'Desconectado');
    assert.ok(await pagina.evaluate(() => !document.getElementById('estadoSessao').hidden), 'a caixa do estado não apareceu');
    await pagina.screenshot({ path: foto('rele-caiu.png') });
    await pagina.close();
    await depoisDoFim(n);

    // A ticket is good for one session only: the relay refuses it again.
    const tec = m.parDeChaves();
    const s2 = await m.pedirSessao(id, banca.id.base, tec);
    const p1 = await nav.abrir({ bilhete: s2.bilhete, tec });
    assert.ok(await pg.esperarPagina(p1, (x) => x.liberado, 20000), 'a primeira sessão não liberou');
    const p2 = await nav.abrir({ bilhete: s2.bilhete, tec });
    r = await pg.esperarPagina(p2, (x) => x.ponto.includes('mau'), 10000);
    assert.ok(r, 'o relé não recusou o bilhete usado');
    assert.match(r.estado, /^recusado: .+/);
    await p2.screenshot({ path: foto('rele-recusou.png') });
    n = fins();
    await p1.evaluate(() => window.zavMotor.encerrar());
    await depoisDoFim(n);
    await p1.close();
    await p2.close();
  });

  test('bilhete torto: recusado com o campo, sem abrir conexão', async () => {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec);
    const [corpo, assin] = s.bilhete.split('.');
    const j = JSON.parse(Buffer.from(corpo, 'base64url'));
    j.tec_disps = Array(9).fill(j.tec_disps[0]);
    const pagina = await nav.abrir({ bilhete: Buffer.from(JSON.stringify(j)).toString('base64url') + '.' + assin, tec });
    const r = await pg.esperarPagina(pagina, (x) => x.ponto.includes('mau'), 5000);
    assert.equal(r.estado, 'recusado: bilhete da estrada nova inválido (tec_disps)');
    await pagina.close();
  });

  test('identidade mudou: a caixa mostra o código; não confere encerra, confere registra e segue', async () => {
    const antes = 'AAAAAAAAAAAAAAAAAAAA';
    let n = fins();
    let { pagina, r, s } = await abrir({ identidade: 'mudou', impAnterior: antes }, (x) => !!x.identidade);
    assert.ok(r.identidade, 'a caixa da identidade não apareceu: ' + r.estado);
    const perg = await ag.esperar((l) => l.evento === 'aceite', 5000, 0);
    assert.equal(r.estado, 'a identidade da máquina mudou: confira o código');
    assert.equal(r.identidade.antes, antes);
    assert.match(r.identidade.agora, /^[A-Z2-7]{20}$/);
    assert.match(r.identidade.codigo, /^\d{3} \d{3}$/);
    await pagina.screenshot({ path: foto('identidade.png') });
    await pagina.click('#bloqNao');
    r = await pg.lerPagina(pagina);
    assert.equal(r.estado, 'recusado: o técnico não confirmou a identidade da máquina');
    assert.equal(r.identidade, null);
    await pagina.close();
    await depoisDoFim(n);

    // The shell cannot record the change: said in the box, which stays.
    ({ pagina, r } = await abrir({ identidade: 'mudou', impAnterior: antes, identidadeErro: 'disco cheio' }, (x) => !!x.identidade));
    await pagina.click('#bloqSim');
    r = await pg.esperarPagina(pagina, (x) => x.identidade && x.identidade.erro, 5000);
    assert.equal(r.identidade.erro, 'Não consegui registrar: disco cheio');
    n = fins();
    await pagina.close();
    await depoisDoFim(n);

    ({ pagina, r } = await abrir({ identidade: 'mudou', impAnterior: antes }, (x) => !!x.identidade));
    const codigo = r.identidade.codigo.replace(' ', '');
    await pagina.click('#bloqSim');
    r = await pg.esperarPagina(pagina, (x) => x.liberado, 15000);
    assert.ok(r, 'confirmar não seguiu para a sessão');
    assert.equal(r.codigo, codigo);
    const pedido = await pagina.evaluate(() => window.__pedidos.find((p) => p.pedido === 'identidade'));
    assert.deepEqual({ acao: pedido.acao, codigo: pedido.codigo }, { acao: 'confirmar_troca', codigo });
    assert.ok(perg);
    n = fins();
    await pagina.evaluate(() => window.zavMotor.encerrar());
    await depoisDoFim(n);
    await pagina.close();
  });

  test('só ver: conectado sem controle, e nada de entrada nem área sai da página', async () => {
    const { pagina, r } = await abrir({ modo: 'ver' });
    assert.ok(r.liberado, r.estado);
    assert.equal(r.estado, 'conectado (só ver)');
    // What the session may do comes signed in the ticket.
    assert.deepEqual(await pagina.evaluate(() => window.zavMotor.pode()),
      { reiniciar: false, arquivos: false, area: true, audio: false });
    const saidas = await pagina.evaluate(() => [
      window.zavMotor.mandarEntrada('tecla', { tecla: 65, aperta: true }),
      window.zavMotor.mandarArea('texto'),
    ]);
    assert.deepEqual(saidas, [false, false]);
    const n = fins();
    await pagina.evaluate(() => window.zavMotor.encerrar());
    await depoisDoFim(n);
    await pagina.close();
  });

  // Last: the agent is left waiting for a technician that never comes.
  test('recusa: este computador não está entre os dispositivos do bilhete', async () => {
    const { pagina, r } = await abrir({ outraChave: true });
    assert.match(r.estado, /^recusado: este computador não está registrado para você \([A-Z2-7]{20}\)$/);
    assert.equal(r.ponto, 'pt mau');
    await pagina.close();
  });
}
